/*
 * Reads and writes the two encrypted vault files. The password yields a key that opens vault.seal,
 * the master secret found there opens vault.enc, and the items come out of its JSON. Each writer
 * builds the header once, uses it as the associated data and then appends nonce, ciphertext and
 * tag to the same buffer; each reader rebuilds that header from the stored fields, so a changed
 * header byte makes the decryption fail. Both writers end in atomic_write, which needs the vault
 * folder to exist already and uses a fixed temporary name, so two writes to one path must not
 * overlap.
 */
#include "companion/vault/src/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "companion/vault/src/aes_gcm.hpp"
#include "companion/vault/src/errors.hpp"
#include "companion/vault/src/location.hpp"
#include "companion/vault/src/random.hpp"
#include "core/src/json.hpp"

namespace orvane_vault::files {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifts instead of a memory copy give the same bytes on any host: 131072 (0x00020000) is stored
// as 00 02 00 00.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The whole file, or the errno of the failed open or read.
std::expected<Bytes, int> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved before close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  ::close(fd);
  return out;
}

// Item maps have always been written with "/" escaped as "\/"; the form is
// kept. In compact JSON a "/" can only stand inside a string, so every one is
// replaced.
std::string escape_slashes(std::string json) {
  // A key or value a/b becomes a\/b. JSON parsers read both forms as the same string, so read_enc
  // needs no reverse step.
  if (json.find('/') == std::string::npos) return json;
  std::string out;
  out.reserve(json.size() + 8);
  for (char c : json) {
    if (c == '/') out += '\\';
    out += c;
  }
  // The result lives in a buffer of its own, so the unescaped text still holds the secret values
  // and is wiped here.
  cleanse(json);
  return out;
}

// Wipes the string values of a parsed or built item map before it is freed.
void wipe_strings(nlohmann::json& object) {
  if (!object.is_object()) return;
  for (auto& [key, value] : object.items())
    if (value.is_string()) cleanse(value.get_ref<std::string&>());
}

void cleanse_items(Items& items) {
  for (auto& [key, value] : items) cleanse(value);
}

std::string version_text(std::uint8_t v) { return fmt::format("0x{:x}", v); }

} // namespace

// The array starts zeroed and the last four bytes are left so. The standard write parameters pack
// to 131072, 4, 4, 0 as four big-endian words.
std::array<std::uint8_t, 16> pack_kdf_params(const KdfParams& params) {
  std::array<std::uint8_t, 16> out{};
  put_u32(out.data(), params.memory_kib);
  put_u32(out.data() + 4, params.iterations);
  put_u32(out.data() + 8, params.parallelism);
  return out;
}

KdfParams unpack_kdf_params(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) throw std::invalid_argument("KDF parameters must be 16 bytes");
  return {get_u32(bytes.data()), get_u32(bytes.data() + 4), get_u32(bytes.data() + 8)};
}

// Fills from the last byte backwards, taking the low eight bits each time: 258 ends in 01 02 with
// six zero bytes before it. read_u64_be reverses this by shifting the bytes in from the left.
std::array<std::uint8_t, 8> u64_be(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return out;
}

std::uint64_t read_u64_be(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

// The order of the appends is the file layout: 4 + 1 + 16 + 32 + 8 = 61 bytes, which puts the
// parameters at offset 5, the salt at 21 and the counter at 53. read_seal slices at these offsets,
// so the two must change together. The parameters are taken as packed bytes, so the reserved word
// that unpack_kdf_params ignores is still authenticated.
std::vector<std::uint8_t> seal_aad(std::span<const std::uint8_t> kdf_params, std::span<const std::uint8_t> salt,
                                   std::uint64_t counter) {
  Bytes aad;
  aad.reserve(seal_header_size);
  append(aad, seal_magic);
  aad.push_back(format_version);
  append(aad, kdf_params);
  append(aad, salt);
  append(aad, u64_be(counter));
  return aad;
}

// 4 + 1 + 8 = 13 bytes, so the counter starts at offset 5 and the nonce follows at 13, as read_enc
// expects.
std::vector<std::uint8_t> enc_aad(std::uint64_t counter) {
  Bytes aad;
  aad.reserve(enc_header_size);
  append(aad, enc_magic);
  aad.push_back(format_version);
  append(aad, u64_be(counter));
  return aad;
}

void write_seal(const SecretKey& master_secret, std::string_view password, std::span<const std::uint8_t> salt,
                std::uint64_t counter) {
  // Always the write parameters, never those of an earlier file.
  const KdfParams params = seal_write_params();
  const auto packed = pack_kdf_params(params);
  const SecretKey kek = derive_key(password, salt, params);
  Bytes out = seal_aad(packed, salt, counter);
  std::array<std::uint8_t, nonce_length> nonce{};
  fill_random(nonce);
  // `out` holds exactly the 61 header bytes at this point and serves as the associated data. The
  // nonce, ciphertext and tag may be appended only afterwards, or the reader's rebuilt header
  // would not match; they bring the file to 61 + 12 + 32 + 16 = 121 bytes.
  const GcmSealed sealed = aes_gcm_seal(kek.bytes(), nonce, out, master_secret.bytes());
  append(out, nonce);
  append(out, sealed.ciphertext);
  append(out, sealed.tag);
  atomic_write(out, VaultLocation::seal_file());
}

SealContents read_seal(std::string_view password) {
  auto file = read_file(VaultLocation::seal_file());
  if (!file) throw VaultError::io("read vault.seal", std::string(std::strerror(file.error())));
  const Bytes& b = *file;
  // The exact size is checked first because the magic comparison, the version byte and the fixed
  // slices below rely on it; the last slice ends at 105 + 16 = 121.
  if (b.size() != seal_file_size) throw VaultError::corrupt("vault.seal wrong size: " + std::to_string(b.size()));
  if (!std::equal(seal_magic.begin(), seal_magic.end(), b.begin()))
    throw VaultError::corrupt("vault.seal magic mismatch");
  if (b[4] != format_version) throw VaultError::corrupt("vault.seal version " + version_text(b[4]) + " unsupported");

  const std::span<const std::uint8_t> all(b);
  const auto packed = all.subspan(5, 16);
  const auto salt = all.subspan(21, salt_length);
  const auto counter_bytes = all.subspan<53, 8>();
  const auto nonce = all.subspan(61, nonce_length);
  const auto ciphertext = all.subspan(73, key_length);
  const auto tag = all.subspan(105, tag_length);
  const KdfParams params = unpack_kdf_params(packed);
  // The parameters must be used to derive the key before the tag can vouch for them, so their
  // limits are checked ahead of the derivation.
  if (!within_bounds(params)) throw VaultError::corrupt("vault.seal kdf params out of range");

  const SecretKey kek = derive_key(password, salt, params);
  const std::uint64_t counter = read_u64_be(counter_bytes);
  const Bytes aad = seal_aad(packed, salt, counter);
  SealContents out;
  auto opened = aes_gcm_open(kek.bytes(), nonce, aad, ciphertext, tag, out.master_secret.mutable_bytes());
  if (!opened) {
    if (opened.error().kind == GcmOpenFailure::Kind::bad_nonce)
      throw VaultError::corrupt("bad seal nonce: " + opened.error().text);
    // GCM cannot tell a wrong key from altered bytes, so damage that passes the checks above is
    // reported as a wrong password too.
    throw VaultError::wrong_password();
  }
  // The ciphertext is sliced to 32 bytes, so the plaintext always has the
  // key's length; a seal written with another length fails the size check.
  std::copy(salt.begin(), salt.end(), out.salt.begin());
  out.counter = counter;
  return out;
}

// No key is derived, so the counter is returned as stored, without the tag check that read_seal
// makes. The errno travels in the error code, which lets a caller tell a missing file from other
// failures.
std::uint64_t read_seal_counter() {
  auto file = read_file(VaultLocation::seal_file());
  if (!file) throw std::system_error(file.error(), std::generic_category(), "read vault.seal");
  if (file->size() < seal_header_size) throw VaultError::corrupt("vault.seal too short");
  return read_u64_be(std::span<const std::uint8_t>(*file).subspan<53, 8>());
}

EncContents read_enc(const SecretKey& master_key) {
  auto file = read_file(VaultLocation::enc_file());
  if (!file) throw VaultError::io("read vault.enc", std::string(std::strerror(file.error())));
  const Bytes& b = *file;
  // 41 is the header, nonce and tag with no ciphertext (13 + 12 + 16). The check also keeps the
  // ciphertext length below, size minus 41, from wrapping around.
  if (b.size() < enc_min_size) throw VaultError::corrupt("vault.enc too short: " + std::to_string(b.size()));
  if (!std::equal(enc_magic.begin(), enc_magic.end(), b.begin()))
    throw VaultError::corrupt("vault.enc magic mismatch");
  if (b[4] != format_version) throw VaultError::corrupt("vault.enc version " + version_text(b[4]) + " unsupported");

  const std::span<const std::uint8_t> all(b);
  const std::uint64_t counter = read_u64_be(all.subspan<5, 8>());
  const auto nonce = all.subspan(13, nonce_length);
  const auto ciphertext = all.subspan(25, b.size() - enc_min_size);
  const auto tag = all.last(tag_length);
  const Bytes aad = enc_aad(counter);

  // GCM plaintext is as long as its ciphertext, so the string is sized up front and decrypted into
  // directly, without growing.
  SecretText plaintext(std::string(ciphertext.size(), '\0'));
  auto out = std::span(reinterpret_cast<std::uint8_t*>(plaintext.get().data()), plaintext.get().size());
  auto opened = aes_gcm_open(master_key.bytes(), nonce, aad, ciphertext, tag, out);
  if (!opened) {
    if (opened.error().kind == GcmOpenFailure::Kind::bad_nonce)
      throw VaultError::corrupt("bad enc nonce: " + opened.error().text);
    throw VaultError::wrong_password();
  }

  const std::string prefix = "vault.enc plaintext not a string map: ";
  auto parsed = orvane_core::json::parse(plaintext.get());
  if (!parsed) throw VaultError::corrupt(prefix + parsed.error().message());
  if (!parsed->is_object()) throw VaultError::corrupt(prefix + "expected an object of strings");
  EncContents result;
  result.counter = counter;
  for (auto& [key, value] : parsed->items()) {
    if (!value.is_string()) {
      // The values seen so far have moved to the result and the rest are still in the parsed
      // object, so both are wiped before the throw.
      wipe_strings(*parsed);
      cleanse_items(result.items);
      throw VaultError::corrupt(prefix + "a value is not a string");
    }
    // Moved, not copied: no stray copy of a secret value is left behind.
    result.items.emplace(key, std::move(value.get_ref<std::string&>()));
  }
  return result;
}

void write_enc(const SecretKey& master_key, const Items& items, std::uint64_t counter) {
  SecretText json;
  try {
    nlohmann::json object(items);
    // dump() throws on a string that is not valid UTF-8; this surfaces as an "encode JSON" error
    // before vault.enc is touched.
    json.get() = escape_slashes(object.dump());
    wipe_strings(object);
  } catch (const nlohmann::json::exception& e) {
    throw VaultError::io("encode JSON", std::string(e.what()));
  }
  Bytes out = enc_aad(counter);
  std::array<std::uint8_t, nonce_length> nonce{};
  fill_random(nonce);
  GcmSealed sealed;
  try {
    sealed = aes_gcm_seal(master_key.bytes(), nonce, out,
                          std::span(reinterpret_cast<const std::uint8_t*>(json.get().data()), json.get().size()));
  } catch (const AesGcmError& e) {
    throw VaultError::io("AES-GCM seal (enc)", std::string(e.what()));
  }
  append(out, nonce);
  append(out, sealed.ciphertext);
  append(out, sealed.tag);
  atomic_write(out, VaultLocation::enc_file());
}

// The old file stays whole until the rename swaps in the new one, so a failure before that leaves
// the previous contents readable. A temporary file left by a failed step is removed by the next
// call. Removing it first also matters for the mode, since open applies 0600 only to a file it
// creates.
void atomic_write(std::span<const std::uint8_t> data, const std::string& path) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover from an interrupted write; failure is harmless here
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw VaultError::io("open tmp " + tmp);
  // Closes the descriptor on each way out, including the throws; their messages are formatted
  // before it runs, so they still see the errno of the failed call.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (!write_all(fd, {reinterpret_cast<const char*>(data.data()), data.size()})) {
    throw VaultError::io(fmt::format("write tmp (errno={})", errno));
  }
  // Must come before the rename: otherwise a crash could leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) throw VaultError::io(fmt::format("fsync (errno={})", errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    throw VaultError::io(fmt::format("rename (errno={})", err), std::string(std::strerror(err)));
  }
}

// A folder that already exists is not an error, so this may be called again before any write.
void ensure_directory() {
  const std::string dir = VaultLocation::directory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw VaultError::io("mkdir " + dir, ec.message());
}

// `done` counts the accepted bytes: if write takes 100 of 121, the next call starts at offset 100
// with 21 left. Empty data succeeds without a call, and after a false result errno is still that
// of the failed write.
bool write_all(int fd, std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

} // namespace orvane_vault::files
