/*
 * Builds the list of models the console chat can address and passes its chat requests to the /v1
 * handler within the same process. The list is computed by list_models from plain data, and models
 * only loads the router snapshots and turns the result into JSON. Completions go out under the
 * Desktop key's id, so the row from ensure_desktop_sentinel_key has to exist first for their audit
 * records to refer to.
 */
#include "standalone/src/console/providers/chat.hpp"

#include <algorithm>
#include <tuple>

#include "core/src/auth/auth.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/providers/servers.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/routes/v1/chat.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::chat {

sqlite::DbResult<void> ensure_desktop_sentinel_key(const sqlite::Pool& pool) {
  return pool.run([](sqlite::Connection& conn) -> sqlite::DbResult<void> {
    // OR IGNORE makes a conflict with an existing row a success without an insert, so repeated
    // calls give no error.
    auto r = conn.execute(
        "INSERT OR IGNORE INTO api_keys (id, name, key_hash, is_active) VALUES (?1, ?2, ?3, 1)",
        DESKTOP_CHAT_API_KEY_ID, kDesktopChatKeyName, kDesktopChatKeyMarker);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::vector<ChatModel> list_models(const health::AdapterVec& adapters, const std::map<std::string, bool>& health,
                                   const std::map<std::string, health::ProviderConfig>& configs) {
  std::vector<ChatModel> out;
  for (const auto& adapter : adapters) {
    if (!adapter) continue;
    const auto& name = adapter->name();
    const auto& type = adapter->backend_type();
    const auto h = health.find(name);
    // A backend without a health entry counts as unhealthy.
    const bool healthy = h != health.end() && h->second;
    const bool local = servers::is_local_kind(type);
    auto entry = [&](std::string id, bool is_default) {
      out.push_back({std::move(id), name, type, local, healthy, is_default});
    };

    const auto cfg = configs.find(name);
    if (cfg == configs.end()) {
      // Without a configuration the backend is still listed, addressed by its bare name.
      entry(name, true);
      continue;
    }
    const auto& c = cfg->second;
    std::vector<std::string> candidates = c.available_models;
    // The default model stands in only for an empty list. A default that a non-empty list lacks
    // gets no entry of its own.
    if (candidates.empty()) {
      if (!c.default_model) {
        entry(name, true);
        continue;
      }
      candidates.push_back(*c.default_model);
    }
    const auto disabled = [&](const std::string& m) {
      return std::find(c.disabled_models.begin(), c.disabled_models.end(), m) != c.disabled_models.end();
    };
    for (const auto& model : candidates) {
      if (disabled(model)) continue;
      // Disabling an alias's target also hides the alias. The lookup goes one step and does not
      // follow chains.
      if (auto alias = c.model_aliases.find(model); alias != c.model_aliases.end() && disabled(alias->second)) continue;
      // For a backend "mlx" with models "a" and "b" and default "a", this gives "mlx" (default)
      // and "mlx__b".
      if (c.default_model && model == *c.default_model) {
        entry(name, true);
      } else if (model == name) {
        entry(name, false);
      } else {
        entry(name + "__" + model, false);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ChatModel& a, const ChatModel& b) {
    // The flags are negated because false sorts before true, which puts local and healthy entries
    // first. The tuples refer to temporaries, so they must be compared within this one expression.
    return std::forward_as_tuple(!a.is_local, !a.is_healthy, a.provider, a.id) <
           std::forward_as_tuple(!b.is_local, !b.is_healthy, b.provider, b.id);
  });
  return out;
}

http::Response models(const state::AppState& state) {
  const auto adapters = state.adapters->load();
  const auto health = state.health->load();
  const auto configs = state.provider_configs->load();
  auto list = common::OrderedJson::array();
  for (const auto& m : list_models(*adapters, *health, *configs)) {
    common::OrderedJson j;
    j["id"] = m.id;
    j["provider"] = m.provider;
    j["providerType"] = m.provider_type;
    j["isLocal"] = m.is_local;
    j["isHealthy"] = m.is_healthy;
    j["isDefault"] = m.is_default;
    list.push_back(std::move(j));
  }
  return common::ordered_json(list);
}

// The request is used again after the body has been awaited, so the caller must keep it alive
// until the coroutine ends.
boost::asio::awaitable<http::Response> completions(state::AppState state, http::Request& request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(body.error());
  orvane_core::auth::AuthInfo auth{std::string(DESKTOP_CHAT_API_KEY_ID)};
  auto op = routes::v1::chat::handler(state, std::move(auth), request.peer, request.headers,
                                      std::move(body->json));
  co_return co_await std::move(op);
}

} // namespace orvane_standalone::console::chat
