#pragma once
// The pieces of a URL that the console's actions and navigation policies look
// at, read with our own small parser: scheme, host and port as written, and
// the query's items. No base is resolved and nothing is normalised, so a host
// written "Install-Model" stays that way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_actions {

struct ActionUrl {
  std::string scheme;  // as written, before the first ":"
  std::string host;    // empty when the URL has no authority or an empty one
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;  // after "?" up to "#", still encoded

  // The first query item named exactly `name`, percent-decoded. An item
  // without "=", or with a broken escape, counts as missing; "+" stays "+".
  std::optional<std::string> value(std::string_view name) const;
  // Like value(), but a missing or empty value gives `fallback`.
  std::string value_or(std::string_view name, std::string_view fallback) const;
};

// None when the text has no scheme (letters, digits, "+", "-", "." after a
// leading letter, then ":") or an authority that does not parse.
std::optional<ActionUrl> parse_action_url(std::string_view text);

// "%41" -> "A"; none on a "%" not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

// Case-insensitive scheme test: "http" or "https".
bool is_web_scheme(std::string_view scheme);

// "http://host:port" with the scheme and host lower-cased and the default
// port filled in; none for a URL that is not http or https.
std::optional<std::string> web_origin(std::string_view url);

} // namespace orvane_actions
