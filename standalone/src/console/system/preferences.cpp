/*
 * Reads the companion's config.json on the blocking pool and answers with its start-on-launch
 * flags. A file that cannot be opened, text that does not parse and a member of the wrong shape
 * all lead to the same 200 answer with an empty object.
 */
#include "standalone/src/console/system/preferences.hpp"

#include <fstream>
#include <iterator>

#include "core/src/blocking.hpp"
#include "core/src/json.hpp"
#include "core/src/paths.hpp"

namespace orvane_standalone::console::preferences {

std::map<std::string, bool> start_on_launch(std::string_view config_json) {
  auto doc = orvane_core::json::parse(config_json);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("startOnLaunchByModel");
  if (it == doc->end() || !it->is_object()) return {};
  std::map<std::string, bool> flags;
  for (const auto& [id, value] : it->items()) {
    // One value that is not a boolean discards the flags already gathered: {"a": true, "b": 1}
    // gives an empty map, not just "a".
    if (!value.is_boolean()) return {};
    flags[id] = value.get<bool>();
  }
  return flags;
}

std::string to_json(const std::map<std::string, bool>& flags) {
  // Starts as an explicit object so that no flags print as {} and not as null.
  orvane_core::json::Json by_model = orvane_core::json::Json::object();
  for (const auto& [id, on] : flags) by_model[id] = on;
  return orvane_core::json::Json{{"startOnLaunchByModel", std::move(by_model)}}.dump();
}

boost::asio::awaitable<http::Response> get() {
  auto op = orvane_core::run_blocking([] {
    std::ifstream in(orvane_core::paths::data_root() + "/config.json", std::ios::binary);
    if (!in) return to_json({});
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return to_json(start_on_launch(text));
  });
  auto body = co_await std::move(op);
  co_return http::Response::json(200, std::move(body));
}

} // namespace orvane_standalone::console::preferences
