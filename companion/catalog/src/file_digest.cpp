/*
 * Hashes a file of any size with a fixed buffer, passing each filled chunk to OpenSSL and
 * returning the digest as hexadecimal text. A cancel flag set by another thread takes effect at
 * the next chunk. Failure to open, to read or to set up the hash all come back as unreadable.
 */
#include "companion/catalog/src/file_digest.hpp"

#include "core/src/crypto/digest.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace orvane_catalog {

std::expected<std::string, DigestFailure> sha256_file(const std::string& path, const std::atomic<bool>* cancel) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DigestFailure::unreadable);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::unexpected(DigestFailure::unreadable);
  }
  constexpr std::size_t kChunk = 4 * 1024 * 1024;
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    if (cancel && cancel->load()) {
      ::close(fd);
      return std::unexpected(DigestFailure::cancelled);
    }
    // One chunk: fill it unless the file ends first.
    std::size_t filled = 0;
    // read may return less than asked for, so a short read alone does not mean the end of the
    // file; only 0 does.
    while (filled < kChunk) {
      const ssize_t n = ::read(fd, buffer.data() + filled, kChunk - filled);
      if (n < 0) {
        ::close(fd);
        return std::unexpected(DigestFailure::unreadable);
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    // Reached with nothing when the size is an exact multiple of the chunk, or when the file is
    // empty, which gives the digest of no data.
    if (filled == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), filled);
    // A chunk that is not full ended at the end of the file: 10 MiB is hashed as 4, 4 and 2 MiB
    // and stops here.
    if (filled < kChunk) break;
  }
  ::close(fd);
  orvane_core::crypto::Sha256 digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return orvane_core::crypto::hex_lower(digest);
}

} // namespace orvane_catalog
