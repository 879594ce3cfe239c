/*
 * Reads whole files into memory and replaces files by way of a temporary one, using POSIX calls.
 * replace_file writes, sets the mode, syncs and closes before it renames, so the target's name is
 * only given to text already flushed. folder_of then finds the folder whose entry the rename
 * changed.
 */
#include "core/src/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvane_core::files {

namespace {

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

} // namespace

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A folder, or a file that cannot be read to its end.
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> replace_file(const std::string& target, std::string_view text,
                                              std::optional<std::string> tmp_path) {
  mode_t mode = 0644;
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  std::string tmp;
  int fd = -1;
  if (tmp_path) {
    tmp = *tmp_path;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } else {
    // mkostemp overwrites the X's in place, so tmp then holds the real name.
    tmp = target + ".XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(tmp + ": " + std::strerror(errno));
  auto fail = [&](const std::string& step) -> std::expected<void, std::string> {
    // Built first, because close and unlink may change errno.
    const std::string error = step + " " + tmp + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600 and open applies the umask, so the wanted mode is set
  // explicitly.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  const int closed = ::close(fd);
  // Keeps fail from closing the descriptor twice, when its number may already belong to another
  // open file.
  fd = -1;
  if (closed != 0) return fail("close");
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
  // Makes the rename itself durable; a failure here leaves a correct file.
  if (const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

} // namespace orvane_core::files
