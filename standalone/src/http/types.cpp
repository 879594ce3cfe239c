/*
 * Implements the header list and the helpers that build or mark responses. Fields sit in one
 * vector in insertion order, so a lookup is a linear scan that ignores ASCII case, and add() keeps
 * duplicates. The factories start from a default Response and fill in only what their kind of body
 * needs.
 */
#include "standalone/src/http/types.hpp"

#include <algorithm>

#include "core/src/text.hpp"

namespace orvane_standalone::http {

namespace {
using orvane_core::text::iequals_ascii;
} // namespace

// The view points into the stored field, so a later add(), set() or remove() can leave it
// dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals_ascii(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::reserve(std::size_t count) { fields_.reserve(count); }

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Keep the position of the first field of that name so the order others
  // see stays stable.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return iequals_ascii(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The erase invalidates iterators, but nothing before the first match goes, so the index holds:
  // with a, X, b, x it is 1, the erase leaves a, b, and the insert gives a, X, b.
  const auto index = static_cast<std::size_t>(first - fields_.begin());
  std::erase_if(fields_, [&](const auto& f) { return iequals_ascii(f.first, name); });
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(index),
                 {std::move(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals_ascii(f.first, name); });
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

void mark_foreign_body(Response& response) {
  response.headers.set("content-security-policy", "sandbox; default-src 'none'");
  response.headers.set("x-content-type-options", "nosniff");
}

bool plain_header_value(std::string_view value) {
  // Unsigned, so bytes from 0x80 up compare above 0x7E even where plain char is signed. An empty
  // value passes.
  for (unsigned char c : value) {
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// No content type is set here; the caller adds one if the bytes need it.
Response Response::borrowed(int status, std::string_view bytes) {
  Response r;
  r.status = status;
  r.static_body = bytes;
  return r;
}


} // namespace orvane_standalone::http
