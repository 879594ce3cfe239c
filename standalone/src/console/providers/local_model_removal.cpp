// The removal of a local model: its backends and their settings, the router
// snapshots, its folders and its entries in the companion's preferences.
#include "standalone/src/console/providers/local_models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/src/files.hpp"
#include "core/src/json.hpp"
#include "core/src/local_models/files.hpp"
#include "core/src/log.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/providers/backends.hpp"

namespace orvane_standalone::console::local_models {

namespace fs = std::filesystem;
namespace log = orvane_core::log;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::local_models";
// Engine folders a removal looks in, in this order.
constexpr std::array<std::string_view, 4> kRemovalEngines = {"llamacpp", "mlx", "ollama", "vllm"};

} // namespace

std::expected<bool, std::string> drop_from_preferences(const std::string& path,
                                                       const std::vector<std::string>& candidates) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto text = orvane_core::files::read_file(path);
  if (!text) return std::unexpected(path + ": read failed");
  if (!orvane_core::text::is_valid_utf8(*text)) return std::unexpected(path + ": stream did not contain valid UTF-8");
  auto doc = orvane_core::json::parse(*text);
  if (!doc) return std::unexpected(path + ": " + doc.error().message());
  auto is_candidate = [&](const std::string& id) {
    return std::find(candidates.begin(), candidates.end(), id) != candidates.end();
  };
  bool changed = false;
  if (doc->is_object()) {
    if (auto it = doc->find("installedModelIds"); it != doc->end() && it->is_array()) {
      const auto before = it->size();
      Json kept = Json::array();
      for (auto& e : *it) {
        if (e.is_string() && is_candidate(e.get_ref<const std::string&>())) continue;
        kept.push_back(std::move(e));
      }
      *it = std::move(kept);
      changed = changed || it->size() < before;
    }
    if (auto it = doc->find("mtpEnabledByModel"); it != doc->end() && it->is_object()) {
      for (const auto& id : candidates) changed = it->erase(id) > 0 || changed;
    }
  }
  if (!changed) return false;
  std::string out;
  try {
    // nlohmann keeps object members sorted by key, at every level.
    out = doc->dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(path + ": " + e.what());
  }
  auto written = orvane_core::files::replace_file(path, out, path + ".tmp");
  if (!written) return std::unexpected(written.error());
  return true;
}

std::expected<RemoveLocalModelResponse, std::string> remove_local_model(const state::AppState& state,
                                                                       const std::string& model_id) {
  RemoveLocalModelResponse out;
  out.model_id = model_id;

  auto providers = local_providers(state.pool);
  if (!providers) return std::unexpected("provider lookup failed with HTTP " + std::to_string(providers.error()));

  std::vector<const LocalProvider*> matched;
  for (const auto& p : *providers) {
    if (p.name == model_id || (p.default_model && *p.default_model == model_id) ||
        std::find(p.available_models.begin(), p.available_models.end(), model_id) != p.available_models.end()) {
      matched.push_back(&p);
    }
  }

  // Rows one by one, without a transaction: what is deleted stays deleted.
  for (const LocalProvider* p : matched) {
    auto deleted = state.pool.run(
        [&](sqlite::Connection& conn) { return conn.execute("DELETE FROM backends WHERE id = ?1", p->id); });
    if (!deleted) return std::unexpected(deleted.error().display());
    auto settings = state.pool.run(
        [&](sqlite::Connection& conn) { return backends::delete_provider_settings(conn, p->name); });
    if (!settings) return std::unexpected(settings.error().display());
    out.removed_providers.push_back(p->name);
  }
  if (!out.removed_providers.empty()) {
    backends::republish_settings(state);
    backends::remove_from_snapshots(state, out.removed_providers);
  }

  // Only the model named in the request loses its folders and its entries in
  // the preferences: a backend that served it may serve other models too,
  // whose files stay (the companion still lists them as installed).
  const std::string& candidate = model_id;
  const std::string root = app_support();
  if (orvane_core::local_models::is_plain_path_component(candidate)) {
    for (const auto engine : kRemovalEngines) {
      const std::string path = root + "/models/" + std::string(engine) + "/" + candidate;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      // remove_all takes links (at the path or inside) away as links.
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) {
        log::warn(kTarget, "local model directory removal failed",
                  {log::field("error", ec.message()), log::field("path", path)});
        continue;
      }
      out.removed_paths.push_back(path);
    }
  }

  auto prefs = drop_from_preferences(root + "/config.json", {candidate});
  if (!prefs) return std::unexpected(prefs.error());
  out.updated_preferences = *prefs;

  log::info(kTarget, "local model deleted from database, disk, preferences, and router cache",
            {log::field("model_id", model_id), log::quoted_list("providers", out.removed_providers),
             log::quoted_list("removed_paths", out.removed_paths),
             log::field("updated_preferences", out.updated_preferences)});
  return out;
}

} // namespace orvane_standalone::console::local_models
