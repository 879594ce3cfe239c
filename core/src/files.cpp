#include "orvane/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvane_core::files {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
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
    tmp = target + ".XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(tmp + ": " + std::strerror(errno));
  auto fail = [&](const std::string& step) -> std::expected<void, std::string> {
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
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close");
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
  return {};
}

} // namespace orvane_core::files
