// Decoders of secrets: the secrets line handed over on standard input,
// base64, the master key text, and the sealed-setting envelope.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/crypto/base64.hpp"
#include "core/src/crypto/master_key.hpp"
#include "core/src/json.hpp"
#include "standalone/src/secrets.hpp"

namespace crypto = orvane_core::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvane_standalone::secrets::parse_line(text);
  (void)crypto::base64_decode(text);
  (void)crypto::MasterKey::from_text(text);
  static const crypto::MasterKey key(std::array<std::uint8_t, 32>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  if (auto doc = orvane_core::json::parse(text); doc && crypto::is_encrypted_envelope(*doc)) {
    (void)key.decrypt(*doc);
  }
  return 0;
}
