/*
 * Small stateless helpers for the console routes: they build replies, log failures, and compose or
 * test the text keys used for settings and searches. The settings helpers share one prefix
 * builder, so reads and key tests agree on the same spelling.
 */
#include "standalone/src/console/common.hpp"

#include <exception>
#include <utility>

namespace orvane_standalone::console::common {

namespace log = orvane_core::log;

http::Response ordered_json(const OrderedJson& value, int status) {
  // Texts from the database may hold bytes that are not UTF-8; they are
  // replaced rather than failing the whole reply.
  return http::Response::json(status, value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

http::Response fail(std::string_view target, std::string_view message, std::string_view error,
                    std::initializer_list<log::Field> fields, int status) {
  // One event: `error` first, then the route's own fields (at most three).
  const log::Field* f = fields.begin();
  // The fields go to the logger as a braced list, whose length is fixed at compile time, hence one
  // case per count. A fourth field or later would be dropped.
  switch (fields.size()) {
    case 0: log::error(target, message, {log::field("error", error)}); break;
    case 1: log::error(target, message, {log::field("error", error), f[0]}); break;
    case 2: log::error(target, message, {log::field("error", error), f[0], f[1]}); break;
    default: log::error(target, message, {log::field("error", error), f[0], f[1], f[2]}); break;
  }
  return http::Response::empty(status);
}

// An absent parameter and an empty one look the same to the caller.
std::string path_param(const http::Request& request, std::string_view name) {
  auto it = request.params.find(std::string(name));
  return it == request.params.end() ? std::string() : it->second;
}

std::string provider_settings_prefix(std::string_view backend) {
  std::string p = "providers.";
  p += backend;
  // The closing dot keeps backend "a" from matching the keys of "ab".
  p += '.';
  return p;
}

bool is_provider_field_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  // With prefix "providers.a." the key "providers.a.b.api_key" leaves "b.api_key", whose dot rules
  // it out. A key equal to the prefix passes with an empty field.
  return key.substr(prefix.size()).find('.') == std::string_view::npos;
}

std::optional<std::string> provider_api_key(const ::orvane_standalone::settings::Map& map, std::string_view backend) {
  auto it = map.find(provider_settings_prefix(backend) + "api_key");
  if (it == map.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// Differs from `provider_api_key` when the stored value is not a string, such as null: this is
// true while that gives none.
bool has_provider_api_key(const ::orvane_standalone::settings::Map& map, std::string_view backend) {
  return map.contains(provider_settings_prefix(backend) + "api_key");
}

std::string like_literal(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    // "a_b%" becomes "a\_b\%". The backslash is escaped as well, or one in the literal would act
    // on the character after it.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

} // namespace orvane_standalone::console::common
