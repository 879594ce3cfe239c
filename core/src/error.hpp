#pragma once
// The error value of the gateway: a message with context, carried by std::expected.
#include <string>
#include <utility>

namespace orvane_core {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  // Prefixes context, as in "while executing migration 3: <cause>".
  Error context(std::string_view prefix) const {
    return Error(std::string(prefix) + message);
  }
};

} // namespace orvane_core
