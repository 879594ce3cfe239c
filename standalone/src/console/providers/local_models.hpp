#pragma once
// The companion's local models as the console sees them: which model files
// lie under the data root, which local-engine backend serves each, download
// progress from the companion's status files, and the removal of a model
// (backends, settings, router snapshots, folders, preferences).
//
// The gateway only reads the companion's files, except for the removal,
// which deletes model folders and rewrites config.json atomically. Missing or
// unreadable files count as absent: these routes never fail on them.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "standalone/src/http/types.hpp"
#include "standalone/src/routes/route.hpp"
#include "standalone/src/sqlite/pool.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::local_models {

// The local-model routes: status, installed list, download status, removal.
routes::Table routes(const state::AppState& state);

// One built-in local model.
struct KnownModel {
  std::string_view id;
  std::string_view display_name;
  std::uint64_t file_bytes;
  std::uint64_t loaded_ram_bytes;
  std::uint64_t min_ram_gb;
  std::uint64_t recommended_ram_gb;
};

inline constexpr std::array<KnownModel, 7> kKnownModels = {{
    {"qwopus-3.5-4b-coder-mtp-q4_k_m", "Qwopus 3.5 4B Coder", 2783446560ULL, 3221225472ULL, 8, 16},
    {"gemma-4-e2b-it-q4_k_s", "Gemma 4 E2B", 3043932288ULL, 3500000000ULL, 4, 8},
    {"lfm2.5-8b-a1b-q4_k_m", "LFM2.5 8B A1B", 5155564768ULL, 6000000000ULL, 8, 16},
    {"zovuda-1.0-9b-q4_k_m", "Zovuda 1.0 9B", 5629108704ULL, 7000000000ULL, 8, 16},
    {"zovuda-1.0-35b-q4_k_m", "Zovuda 1.0 35B", 21166757760ULL, 24000000000ULL, 32, 48},
    {"bonsai-27b-q1_0", "Bonsai 27B (1-bit)", 3803452480ULL, 4089446400ULL, 16, 16},
    {"zovuda-1.5-9b-q4_k_m", "Zovuda-1.5 9B", 5629108992ULL, 7000000000ULL, 8, 16},
}};

// The table's row of `id` (exact, case-sensitive), if any.
const KnownModel* known_model(std::string_view id);

// The data root (the companion's data folder).
std::string app_support();
// <data root>/models/llamacpp/<id>/model.gguf
std::string model_file(std::string_view id);

// One local-engine backend row.
struct LocalProvider {
  std::string id;
  std::string name;
  std::optional<std::string> default_model;
  std::vector<std::string> available_models;
  bool is_healthy = false;
};

// Every backend of a local engine type, in the database's natural order.
// On a database error: logs "/api/local-models/status query failed" and
// gives 500. Blocking.
std::expected<std::vector<LocalProvider>, int> local_providers(const sqlite::Pool& pool);

// The backend serving `model_id`: named after it (rank 0), else with it as
// default model (1), else listing it (2); the earliest row among equal ranks.
const LocalProvider* best_provider_for_model(const std::vector<LocalProvider>& providers, std::string_view model_id);

// "my-model-q4_k_m" -> "My Model Q4_k_m": pieces between hyphens with their
// first character in full upper case, joined by blanks.
std::string humanize_model_id(std::string_view model_id);

// Whether an executable llama-server is installed: in a package folder under
// inference-servers/, or else on PATH.
bool inference_server_installed();

// GET /api/local-models/status as JSON (blocking).
std::expected<nlohmann::ordered_json, int> status_json(const sqlite::Pool& pool);
// GET /api/local-models/installed as JSON (blocking).
nlohmann::ordered_json installed_json();

// GET /api/local-models/download-status/:model_id as JSON, with the current
// time from `now` (blocking).
nlohmann::ordered_json download_status_json(const std::string& model_id,
                                            const std::function<std::chrono::system_clock::time_point()>& now);

// The reply of a removal.
struct RemoveLocalModelResponse {
  std::string model_id;
  std::vector<std::string> removed_providers;
  std::vector<std::string> removed_paths;
  bool updated_preferences = false;
};

// Removes a model: matched backends and their settings, then the snapshot
// edits, then the folders, then the preferences. The error is the failure's
// text. Blocking.
std::expected<RemoveLocalModelResponse, std::string> remove_local_model(const state::AppState& state,
                                                                       const std::string& model_id);

// Drops every candidate from `installedModelIds` and `mtpEnabledByModel` of
// the preferences document at `path` and rewrites it (pretty, keys sorted,
// through "<path>.tmp" and a rename) when it changed. True when rewritten,
// false when missing or unchanged. Blocking.
std::expected<bool, std::string> drop_from_preferences(const std::string& path,
                                                       const std::vector<std::string>& candidates);

// The handlers.
boost::asio::awaitable<http::Response> status(state::AppState state);
boost::asio::awaitable<http::Response> installed();
boost::asio::awaitable<http::Response> download_status(std::string model_id);
boost::asio::awaitable<http::Response> remove(state::AppState state, std::string model_id);

} // namespace orvane_standalone::console::local_models
