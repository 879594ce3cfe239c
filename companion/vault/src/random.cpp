#include "companion/vault/src/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane_vault {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Never continue with predictable bytes: a key made from them would look
    // sound and protect nothing.
    std::fprintf(stderr, "orvane-companion: secure random source failed: %s\n",
                 n < 0 ? std::strerror(errno) : "no bytes");
    std::abort();
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_random(out);
  return out;
}

} // namespace orvane_vault
