/*
 * Turns the adapter, health and config snapshots into a model list: walks the adapters in order
 * and looks each one up by name in the other two.
 */
#include "standalone/src/routes/v1/models.hpp"

#include <algorithm>

#include "core/src/json.hpp"
#include "standalone/src/health.hpp"

namespace orvane_standalone::routes::v1::models {

using orvane_core::json::Json;

http::Response handler(const state::AppState& state) {
  const auto adapters = state.adapters->load();
  const auto health = state.health->load();
  const auto configs = state.provider_configs->load();
  Json data = Json::array();
  auto entry = [](const std::string& id, const std::string& owner, const char* status) {
    return Json{{"id", id}, {"object", "model"}, {"owned_by", owner}, {"status", status}};
  };
  for (const auto& adapter : *adapters) {
    const auto& name = adapter->name();
    const auto& type = adapter->backend_type();
    auto h = health->find(name);
    // An adapter without a health entry is still listed, as offline.
    const char* status = h != health->end() && h->second ? "online" : "offline";
    auto pc = configs->find(name);
    // The three snapshots are loaded separately, so an adapter may have no config here.
    if (pc == configs->end()) continue;
    const auto& cfg = pc->second;
    if (type == "aggregate") {
      if (cfg.default_model && !cfg.default_model->empty()) {
        data.push_back(entry(name + "__" + *cfg.default_model, "aggregate", status));
      }
      continue;
    }
    auto disabled = [&](const std::string& m) {
      return std::find(cfg.disabled_models.begin(), cfg.disabled_models.end(), m) != cfg.disabled_models.end();
    };
    for (const auto& m : cfg.available_models) {
      if (disabled(m)) continue;
      // Disabling an alias's target hides the alias too: with a -> b and b disabled, a is skipped.
      if (auto a = cfg.model_aliases.find(m); a != cfg.model_aliases.end() && disabled(a->second)) continue;
      // The default model is listed twice: backend "x" with default "m" gives "x" and "x__m". A
      // client alias replaces only the second; a default absent from available_models gets
      // neither.
      if (cfg.default_model && *cfg.default_model == m) data.push_back(entry(name, type, status));
      auto alias = cfg.client_aliases.find(m);
      data.push_back(entry(alias != cfg.client_aliases.end() ? alias->second : name + "__" + m, type, status));
    }
  }
  return http::Response::json(200, orvane_core::json::dump(Json{{"data", data}, {"object", "list"}}));
}

} // namespace orvane_standalone::routes::v1::models
