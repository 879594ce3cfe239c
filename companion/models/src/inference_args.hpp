#pragma once
// The pieces of llama-server's command line that need care: the bind text
// split into host and port, and numbers written the way llama-server reads
// them back exactly.
#include <string>
#include <string_view>

namespace orvane_models {

struct BindParts {
  std::string host;  // "127.0.0.1" when the text has no piece
  std::string port;  // "11434" when the text has no piece
};

// Splits at every ":" with empty pieces dropped; the host is the first piece,
// the port the last.
BindParts split_bind(std::string_view bind);

// The shortest fixed-notation decimal that reads back as the same double,
// always with a fractional part: 0.7 -> "0.7", 1 -> "1.0", 1e5 -> "100000.0".
std::string decimal_text(double value);

} // namespace orvane_models
