/*
 * Replaces a file's content in one step, and reads a file whole. atomic_write() creates a
 * temporary file beside the target, sets its mode, writes, syncs and closes it, then renames it
 * over the target. Until that rename the target is untouched, and a step that fails removes the
 * temporary file.
 */
#include "orvane/platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvane_platform {

namespace {

std::unexpected<FileError> fail(std::string operation, int err) {
  return std::unexpected(FileError{std::move(operation), std::error_code(err, std::generic_category())});
}

// "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".".
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

} // namespace

std::string FileError::message() const { return operation + ": " + code.message(); }

std::expected<void, FileError> atomic_write(const std::string& path, std::string_view bytes, bool private_file) {
  std::string temp = path + ".tmp-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail("create temporary file for " + path, errno);
  temp.assign(name.data());
  auto abandon = [&](std::string operation) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(operation), err);
  };
  // Unlike a mode given at creation, the mode set by fchmod() is not cut down by the umask.
  if (::fchmod(fd, private_file ? 0600 : 0644) != 0) return abandon("chmod " + temp);
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write() may take only a part: of 10 bytes it may accept 4, and the next round then sends 6
    // from offset 4.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write " + temp);
    }
    written += static_cast<std::size_t>(n);
  }
  // Without this, a crash after the rename could leave the target's name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon("fsync " + temp);
  // On Linux the descriptor is gone even when close() fails, so abandon(), which would close it
  // again, is not used from here on.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("close " + temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("rename " + temp + " to " + path, err);
  }
  // Make the rename itself durable; a failure here leaves a correct file.
  const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, FileError> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path, errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("read " + path, err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

} // namespace orvane_platform
