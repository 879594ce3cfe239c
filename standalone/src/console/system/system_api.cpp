/*
 * Builds the table that ties each chat and system path to its handler, all behind the same access
 * gate. Handlers that answer at once are wrapped in a small coroutine, while the others hand back
 * the awaitable of the function they call.
 */
#include "standalone/src/console/system/system_api.hpp"

#include "standalone/src/console/providers/chat.hpp"
#include "standalone/src/console/system/config.hpp"
#include "standalone/src/console/system/power.hpp"
#include "standalone/src/console/system/preferences.hpp"
#include "standalone/src/console/system/system_info.hpp"
#include "standalone/src/console/system/system_log.hpp"

namespace orvane_standalone::console::system_api {

namespace asio = boost::asio;
using routes::Access;

routes::Table routes(const state::AppState& state) {
  // The chat entries copy `state`, so the table does not depend on the caller's reference. A
  // coroutine lambda reads its captures through the lambda object, so the entry must stay alive
  // until its coroutine has finished.
  return {
      {"GET", "/api/chat/models", Access::gate,
       [state](http::Request&) -> asio::awaitable<http::Response> { co_return chat::models(state); }},
      {"POST", "/api/chat/completions", Access::gate, [state](http::Request& r) { return chat::completions(state, r); }},
      {"GET", "/api/system-log", Access::gate, [](http::Request&) { return system_log::tail(); }},
      {"GET", "/api/power-state", Access::gate, [](http::Request&) { return power::get(); }},
      {"GET", "/api/system-info", Access::gate,
       [](http::Request&) -> asio::awaitable<http::Response> { co_return system_info::get(); }},
      {"GET", "/api/config", Access::gate,
       [](http::Request&) -> asio::awaitable<http::Response> { co_return config::get(); }},
      {"GET", "/api/companion/preferences", Access::gate, [](http::Request&) { return preferences::get(); }},
  };
}

} // namespace orvane_standalone::console::system_api
