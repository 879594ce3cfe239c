/*
 * Finds, moves or creates the one password file that opens the vault. A load tries the file beside
 * the vault first; when there is none, the file from the earlier folder is moved in and the read
 * is repeated. Creation starts with such a load, then stores a random password exclusively, and a
 * process that loses that race takes the winner's password. No lock is taken here: the file system
 * decides between processes, since neither the link nor the no-replace rename overwrites an
 * existing file.
 */
#include "companion/vault/src/desktop_password.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "companion/vault/src/files.hpp"
#include "companion/vault/src/location.hpp"
#include "companion/vault/src/random.hpp"
#include "companion/vault/src/secret.hpp"
#include "core/src/paths.hpp"
#include "core/src/text.hpp"
#include "core/src/uuid.hpp"

namespace orvane_vault {

namespace {

// Serves the earlier location alone; the current path comes from VaultLocation. An unset, empty or
// relative XDG_CONFIG_HOME falls back to .config in the home folder, and the empty test has to
// precede front(), which needs at least one character.
std::string config_dir() {
  // XDG: only an absolute value counts.
  if (auto xdg = orvane_core::text::env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return *xdg;
  return orvane_core::paths::home_dir() + "/.config";
}

// `err` is passed in rather than read here, because a close or unlink on the way to this call may
// overwrite errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw DesktopPasswordError("VaultBoot: desktop vault password: " + what + " " + path + ": " + std::strerror(err));
}

// Three bytes give four characters; a rest of one or two bytes gives two or three, with no "="
// padding. The 32 random bytes are ten groups (40 characters) and a rest of two (3 characters), so
// 43 in all, or 47 with the "Ov1-" prefix.
std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// The file's content; none when it does not exist.
std::optional<std::string> read_password(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path, errno);
  }
  SecretText content;
  // Reserved for the largest size the loop can reach: 4096 bytes pass the check, and one more read
  // adds at most 256. The string therefore never reallocates and leaves no password bytes in a
  // freed buffer.
  content.get().reserve(4096 + 256);
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.get().append(buf, static_cast<std::size_t>(n));
      if (content.get().size() > 4096) {
        ::close(fd);
        cleanse(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
        throw DesktopPasswordError("VaultBoot: desktop vault password: file too large: " + path);
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    fail("cannot read", path, err);
  }
  ::close(fd);
  cleanse(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
  // A hand-written file may end with a line break; it is not part of the password.
  std::string& text = content.get();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) throw DesktopPasswordError("VaultBoot: desktop vault password: file is empty: " + path);
  return std::string(text);
}

void ensure_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw DesktopPasswordError("VaultBoot: desktop vault password: cannot create " + dir + ": " + ec.message());
}

// Writes `content` in full under a private name, then links it into place:
// the file appears complete or not at all, and never replaces one that
// another process stored meanwhile. False when one was there already.
bool store_exclusively(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp-" + orvane_core::uuid::new_v4();
  const int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create", tmp, errno);
  // The data is synced before the link gives it its final name, so that name never stands for
  // content still waiting to reach the disk.
  if (!files::write_all(fd, content) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail("cannot write", tmp, err);
  }
  ::close(fd);
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (link_err == EEXIST) return false;
  fail("cannot store", path, link_err);
}

// Moves the file of an earlier installation beside the vault, once. False
// when there is none.
bool adopt_legacy_file(const std::string& path, const std::string& legacy) {
  struct stat info{};
  // lstat does not follow a symbolic link, so a link at the old path fails the regular-file test
  // below instead of being moved.
  if (::lstat(legacy.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("cannot open", legacy, errno);
  }
  if (!S_ISREG(info.st_mode)) fail("cannot read", legacy, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  ensure_folder(path.substr(0, path.rfind('/')));
  if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // EEXIST means a file has appeared at the new path meanwhile: it is kept, the old one is left
    // alone, and the result is true so that load() reads the file that is there.
    const int err = errno;
    // Another file system, or one without no-replace renames: copy, then
    // remove the old file.
    if (err != EXDEV && err != EINVAL && err != EEXIST) fail("cannot move", legacy, err);
    if (err != EEXIST) {
      const auto content = read_password(legacy);
      if (!content) return false;
      SecretText held(*content);
      store_exclusively(path, held.get());
      if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) fail("cannot remove", legacy, errno);
    }
  }
  // The old folder held nothing else of ours.
  ::rmdir(legacy.substr(0, legacy.rfind('/')).c_str());
  return true;
}

} // namespace

std::string DesktopVaultPassword::file_path() { return VaultLocation::directory() + "/desktop-vault-password"; }

std::string DesktopVaultPassword::legacy_file_path() { return config_dir() + "/orvane/desktop-vault-password"; }

std::optional<std::string> DesktopVaultPassword::load() {
  const std::string path = file_path();
  if (auto stored = read_password(path)) return stored;
  if (!adopt_legacy_file(path, legacy_file_path())) return std::nullopt;
  return read_password(path);
}

std::string DesktopVaultPassword::load_or_create() {
  if (auto existing = load()) return std::move(*existing);

  const std::string path = file_path();
  ensure_folder(path.substr(0, path.rfind('/')));
  auto random = random_bytes(32);
  SecretText password("Ov1-" + base64url(random));
  cleanse(random);
  if (!store_exclusively(path, password.get())) {
    // None here means the file that won the race has gone again; the EEXIST is then reported.
    if (auto existing = load()) return std::move(*existing);
    fail("cannot store", path, EEXIST);
  }
  return std::string(password.get());
}

} // namespace orvane_vault
