/*
 * Reads configuration files and replaces them whole, by writing a temporary file and renaming it
 * into place. The public writers share replace() and differ in what they settle beforehand:
 * write_atomic() and write_atomic_secret() first follow links to the real file, write_atomic()
 * also takes over an existing file's mode, and write_private() uses the path as given. Failed
 * system calls come back as text built by os_error().
 */
#include "standalone/src/console/agents/agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/src/text.hpp"
#include "core/src/uuid.hpp"

namespace orvane_standalone::console::agent_files {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Follows a chain of links to the path of the file it ends at (which need
// not exist yet).
std::expected<fs::path, std::string> resolve_links(const fs::path& target) {
  fs::path p = target;
  // The limit ends cycles: with a -> b -> a the loop runs out after 40 hops and reports ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A failed lstat also ends the walk, so a link to a file not yet created resolves to that
    // file's path.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return std::unexpected(os_error(ELOOP));
}

// Temporary file beside `final_path`, renamed over it.
std::expected<void, std::string> replace(const fs::path& final_path, std::string_view text, mode_t mode) {
  fs::path dir = final_path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file shares the target's folder because rename cannot cross file systems.
  const fs::path tmp = dir / ("." + final_path.filename().string() + ".orvane-tmp-" + orvane_core::uuid::new_v4());
  // O_EXCL refuses an existing entry, and 0600 keeps the text private until the final mode is set.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  // The error number arrives by value, before close and unlink can overwrite errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take only part of the text, so the loop continues from the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
  // Unlike the mode given to open, fchmod is not reduced by the file-creation mask.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // Flushed before the rename, so that after a crash the name does not lead to unwritten data.
  if (::fsync(fd) != 0) return fail(errno);
  // fail() is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

} // namespace

bool exists(const fs::path& path) {
  struct stat st {};
  // A link whose target is missing counts as absent, as does a path that cannot be examined.
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> create_dirs(const fs::path& path) {
  std::error_code ec;
  // Folders that already exist are not an error.
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view text, mode_t new_mode) {
  auto final_path = resolve_links(target);
  if (!final_path) return std::unexpected(final_path.error());
  mode_t mode = new_mode;
  struct stat st {};
  // The mask drops the file-type bits: 0100644 becomes 0644. If stat fails, `new_mode` stands.
  if (::stat(final_path->c_str(), &st) == 0) mode = st.st_mode & 07777;
  return replace(*final_path, text, mode);
}

std::expected<void, std::string> write_atomic_secret(const fs::path& target, std::string_view text) {
  auto final_path = resolve_links(target);
  if (!final_path) return std::unexpected(final_path.error());
  return replace(*final_path, text, 0600);
}

std::expected<void, std::string> write_private(const fs::path& path, std::string_view text) {
  return replace(path, text, 0600);
}

std::string display(const fs::path& path) {
  const std::string& raw = path.native();
  if (orvane_core::text::is_valid_utf8(raw)) return raw;
  // Replace each byte that does not start a well-formed sequence.
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    // The lead byte gives the expected length. In "a\xFFb", 0xFF asks for 4 bytes but 2 remain, so
    // it alone is replaced and "b" is kept.
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c < 0x80) {
      out += raw[i++];
      continue;
    }
    if (i + len <= raw.size() && orvane_core::text::is_valid_utf8(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

} // namespace orvane_standalone::console::agent_files
