/*
 * Takes a URL apart by hand and looks up single items of its query. The parser cuts from the
 * outside in: scheme, fragment, query, then authority and path. It leaves the query encoded; the
 * lookup splits it first and decodes afterwards, so an escaped "&" or "=" inside a value does not
 * split it. The origin function builds on the parser to give a string that can be compared. Input
 * that cannot be read gives no value instead of an exception.
 */
#include "companion/actions/src/action_url.hpp"

#include <cctype>

namespace orvane_actions {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes, "%4" ends too early and fails the whole
    // decode.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each escape gives one byte, "%C3" the byte 195, with no check that the bytes form valid
    // UTF-8. The result is not decoded again: "%2541" becomes "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool is_web_scheme(std::string_view scheme) {
  const std::string s = lower(scheme);
  return s == "http" || s == "https";
}

std::optional<ActionUrl> parse_action_url(std::string_view text) {
  // The first colon ends the scheme, whatever follows. "localhost:8080" therefore parses as scheme
  // "localhost" with path "8080" and no host.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;

  ActionUrl url;
  url.scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, so a "?" behind the "#" does not start a query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    // A bare "?" at the end gives an empty query, which differs from having none.
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    // User information is dropped up to the last "@", before the port is looked for, because it
    // may contain a colon itself.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // Colons inside brackets belong to the address, so the port is looked for only after "]".
    // "[::1]:8080" gives host "[::1]", brackets kept, and port 8080.
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    // "host:" with nothing after the colon is accepted and leaves the port unset.
    if (!port.empty()) {
      unsigned value = 0;
      for (char ch : port) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
        // Checking after each digit keeps the number from overflowing, however long the port text
        // is.
        if (value > 65535) return std::nullopt;
      }
      url.port = static_cast<std::uint16_t>(value);
    }
    url.host = std::string(host);
  } else {
    url.path = std::string(rest);
  }
  return url;
}

std::optional<std::string> ActionUrl::value(std::string_view name) const {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  while (true) {
    const std::size_t amp = q.find('&');
    const std::string_view item = q.substr(0, amp);
    const std::size_t eq = item.find('=');
    // Without "=" the whole item is the name. Names are compared decoded, so "%61=1" answers to
    // "a"; an item whose name has a broken escape is passed over.
    const std::optional<std::string> item_name = percent_decode(item.substr(0, eq));
    if (item_name && *item_name == name) {
      // The first item of the name decides, also when it is unusable.
      if (eq == std::string_view::npos) return std::nullopt;
      return percent_decode(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    q.remove_prefix(amp + 1);
  }
}

std::string ActionUrl::value_or(std::string_view name, std::string_view fallback) const {
  std::optional<std::string> v = value(name);
  if (!v || v->empty()) return std::string(fallback);
  return *v;
}

std::optional<std::string> web_origin(std::string_view text) {
  const std::optional<ActionUrl> url = parse_action_url(text);
  if (!url || !is_web_scheme(url->scheme) || url->host.empty()) return std::nullopt;
  const std::string scheme = lower(url->scheme);
  const std::uint16_t port = url->port.value_or(scheme == "https" ? 443 : 80);
  return scheme + "://" + lower(url->host) + ":" + std::to_string(port);
}

} // namespace orvane_actions
