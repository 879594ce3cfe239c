#pragma once
// GET /api/companion/preferences: the companion's per-model start-on-launch
// flags from its config.json in the data root.
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/http/types.hpp"

namespace orvane_standalone::console::preferences {

// `startOnLaunchByModel` of config.json text when every member is a boolean;
// an empty map in every other case.
std::map<std::string, bool> start_on_launch(std::string_view config_json);
std::string to_json(const std::map<std::string, bool>& flags);
boost::asio::awaitable<http::Response> get();

} // namespace orvane_standalone::console::preferences
