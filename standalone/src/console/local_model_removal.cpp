// The download status read-out and the removal of a local model.
#include "orvane/standalone/console/local_models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "orvane/core/files.hpp"
#include "orvane/core/json.hpp"
#include "orvane/core/local_models/files.hpp"
#include "orvane/core/log.hpp"
#include "orvane/core/text.hpp"
#include "orvane/standalone/console/backends.hpp"

namespace orvane_standalone::console::local_models {

namespace fs = std::filesystem;
namespace log = orvane_core::log;
using orvane_core::json::Json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::local_models";
// Engine folders a removal looks in, in this order.
constexpr std::array<std::string_view, 4> kRemovalEngines = {"llamacpp", "mlx", "ollama", "vllm"};

// Uses stat, which follows links, so a link is measured by its target. Any stat failure gives none
// and leaves `regular` untouched, so the caller has to initialise it. A directory also yields a
// size, with `regular` set to false.
std::optional<std::uint64_t> size_of(const std::string& path, bool* regular = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (regular) *regular = S_ISREG(st.st_mode);
  return static_cast<std::uint64_t>(st.st_size);
}

// nlohmann stores a parsed non-negative integer as unsigned, so that branch compares with `hi`
// alone; this relies on `lo` being zero or less and `hi` not being negative. With the 32-bit
// limits 3000000000 is refused and -1 passes through the signed branch. A float such as 5.0 is
// refused even though it is whole.
bool is_int_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= lo && n <= hi;
  }
  return false;
}

// The status file read as the companion writes it; none when a required
// member is missing or of the wrong type.
std::optional<OrderedJson> read_progress(const std::string& text, double now_seconds) {
  if (!orvane_core::text::is_valid_utf8(text)) return std::nullopt;
  // With duplicate keys refused, each member checked below has exactly one value.
  auto doc = orvane_core::json::parse(text, {.reject_duplicate_keys = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = *doc;
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  auto has = [&](const char* name) { return o.contains(name); };
  // Presence is settled before any lookup: operator[] on a const nlohmann object has no defined
  // result for an absent key.
  for (const char* name : {"phase", "receivedBytes", "totalBytes", "bytesPerSecond", "attempt", "maxAttempts", "source",
                           "updatedAt"}) {
    if (!has(name)) return std::nullopt;
  }
  if (!o["phase"].is_string() || !o["source"].is_string()) return std::nullopt;
  // An unsigned 9223372036854775808 is one above the signed maximum and fails here, so the
  // get<std::int64_t>() calls further down cannot wrap.
  if (!is_int_in(o["receivedBytes"], i64min, i64max) || !is_int_in(o["totalBytes"], i64min, i64max)) {
    return std::nullopt;
  }
  if (!is_int_in(o["attempt"], i32min, i32max) || !is_int_in(o["maxAttempts"], i32min, i32max)) return std::nullopt;
  if (!o["bytesPerSecond"].is_number() || !o["updatedAt"].is_number()) return std::nullopt;
  // lastError may be absent, null or a string. A value of another type rejects the whole report,
  // not just this member.
  if (has("lastError") && !o["lastError"].is_null() && !o["lastError"].is_string()) return std::nullopt;
  // The file's own age is checked for type but its value is not used. The age is worked out again
  // from updatedAt: with now at 1000.0 and updatedAt at 990.5 it is 9.5.
  if (has("ageSeconds") && !o["ageSeconds"].is_number()) return std::nullopt;

  const double updated_at = o["updatedAt"].get<double>();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the reply.
  OrderedJson p = OrderedJson::object();
  p["phase"] = o["phase"].get<std::string>();
  p["receivedBytes"] = o["receivedBytes"].get<std::int64_t>();
  p["totalBytes"] = o["totalBytes"].get<std::int64_t>();
  p["bytesPerSecond"] = o["bytesPerSecond"].get<double>();
  p["attempt"] = o["attempt"].get<std::int32_t>();
  p["maxAttempts"] = o["maxAttempts"].get<std::int32_t>();
  p["source"] = o["source"].get<std::string>();
  // An absent lastError and a null one both come out as null, so a reader finds the member in each
  // accepted report.
  p["lastError"] = has("lastError") && o["lastError"].is_string() ? OrderedJson(o["lastError"].get<std::string>())
                                                                  : OrderedJson(nullptr);
  p["updatedAt"] = updated_at;
  // A report stamped in the future is 0 seconds old.
  p["ageSeconds"] = std::max(0.0, now_seconds - updated_at);
  return p;
}

} // namespace

// ---- download status -------------------------------------------------------------

OrderedJson download_status_json(const std::string& model_id,
                                 const std::function<std::chrono::system_clock::time_point()>& now) {
  // id, present, bytes and partialBytes are set for every id, with null for an unknown size.
  // progress is added only when the status file can be read and passes read_progress.
  OrderedJson out = OrderedJson::object();
  out["id"] = model_id;
  // Only an id that is one plain path component reaches a file path.
  std::optional<std::uint64_t> bytes, partial;
  bool present = false;
  if (orvane_core::local_models::is_plain_path_component(model_id)) {
    const std::string file = model_file(model_id);
    // present needs a regular file, while bytes needs only a successful stat. A directory at this
    // path therefore gives a size together with present = false.
    bytes = size_of(file, &present);
    if (!bytes) present = false;
    // Looked up on its own, so a finished file and a partial one can be reported side by side.
    partial = size_of(file + ".partial");
  }
  out["present"] = present;
  out["bytes"] = bytes ? OrderedJson(*bytes) : OrderedJson(nullptr);
  out["partialBytes"] = partial ? OrderedJson(*partial) : OrderedJson(nullptr);

  // The encoded name is one plain file name whatever the id holds.
  const std::string status_file =
      app_support() + "/downloads/" + orvane_core::local_models::download_status_file_name(model_id);
  if (auto text = orvane_core::files::read_file(status_file)) {
    // The clock is asked only once there is a status file to date. A clock set before the epoch
    // counts as 0 seconds.
    const auto since_epoch = std::chrono::duration<double>(now().time_since_epoch()).count();
    if (auto progress = read_progress(*text, std::max(0.0, since_epoch))) out["progress"] = std::move(*progress);
  }
  return out;
}

// ---- removal ---------------------------------------------------------------------

std::expected<bool, std::string> drop_from_preferences(const std::string& path,
                                                       const std::vector<std::string>& candidates) {
  // Gives true only after the file was rewritten, false when there was nothing to drop, and an
  // error text for a file that cannot be read, parsed or written. A path that stat cannot reach
  // counts as nothing to drop.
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
      // The size is taken before the elements are moved out. Entries that are not strings are
      // kept: ["a", 7, "b"] with candidate "a" becomes [7, "b"], and 2 < 3 marks a change.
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
      // erase stands on the left of || so that it runs for every candidate. With `changed` first,
      // the short circuit would skip the remaining erasures after the first hit.
      for (const auto& id : candidates) changed = it->erase(id) > 0 || changed;
    }
  }
  // An unchanged document is not written back, which leaves the file's own formatting and member
  // order as they were.
  if (!changed) return false;
  std::string out;
  // dump reports trouble by throwing; here it becomes the error text this function returns.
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

// Works in a fixed order: database rows and their settings, router snapshots, folders on disk,
// preferences. A database or preferences error returns at once and earlier steps stay done; a
// folder that cannot be removed is only logged.
std::expected<RemoveLocalModelResponse, std::string> remove_local_model(const state::AppState& state,
                                                                       const std::string& model_id) {
  RemoveLocalModelResponse out;
  out.model_id = model_id;

  auto providers = local_providers(state.pool);
  if (!providers) return std::unexpected("provider lookup failed with HTTP " + std::to_string(providers.error()));

  // These pointers refer to elements of `providers`, which must stay alive and unchanged until the
  // last loop over `matched`.
  std::vector<const LocalProvider*> matched;
  for (const auto& p : *providers) {
    // Comparison is exact, and one listed model is enough: a provider offering a, b and c is
    // matched as a whole by b, and a and c become candidates too.
    if (p.name == model_id || (p.default_model && *p.default_model == model_id) ||
        std::find(p.available_models.begin(), p.available_models.end(), model_id) != p.available_models.end()) {
      matched.push_back(&p);
    }
  }

  // Rows one by one, without a transaction: what is deleted stays deleted.
  for (const LocalProvider* p : matched) {
    auto deleted = state.pool.with(
        [&](sqlite::Connection& conn) { return conn.execute("DELETE FROM backends WHERE id = ?1", p->id); });
    if (!deleted) return std::unexpected(deleted.error().message);
    auto settings = backends::delete_provider_settings(state.pool, p->name);
    if (!settings) return std::unexpected(settings.error().message);
    out.removed_providers.push_back(p->name);
  }
  // Runs after the rows are gone and passes exactly the names deleted above, so the router stops
  // using them.
  if (!out.removed_providers.empty()) backends::remove_from_snapshots(state, out.removed_providers);

  // The model and everything the matched backends served.
  std::set<std::string> candidates = {model_id};
  // The set drops repeats, such as a default model that is also listed, so each folder and
  // preference entry is handled once.
  for (const LocalProvider* p : matched) {
    candidates.insert(p->name);
    if (p->default_model) candidates.insert(*p->default_model);
    candidates.insert(p->available_models.begin(), p->available_models.end());
  }

  const std::string root = app_support();
  for (const auto& candidate : candidates) {
    // The candidate is joined into a path given to remove_all, hence the check. One that fails it
    // is skipped on disk only and still reaches the preferences step.
    if (!orvane_core::local_models::is_plain_path_component(candidate)) continue;
    for (const auto engine : kRemovalEngines) {
      const std::string path = root + "/models/" + std::string(engine) + "/" + candidate;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      // remove_all takes links (at the path or inside) away as links.
      std::error_code ec;
      fs::remove_all(path, ec);
      // removed_paths lists completed removals only. A failed one may already have lost part of
      // its content, and the loop goes on with the next engine.
      if (ec) {
        log::warn(kTarget, "local model directory removal failed",
                  {log::field("error", ec.message()), log::field("path", path)});
        continue;
      }
      out.removed_paths.push_back(path);
    }
  }

  const std::vector<std::string> candidate_list(candidates.begin(), candidates.end());
  // Receives all candidates, including those with no folder on disk.
  auto prefs = drop_from_preferences(root + "/config.json", candidate_list);
  if (!prefs) return std::unexpected(prefs.error());
  out.updated_preferences = *prefs;

  log::info(kTarget, "local model deleted from database, disk, preferences, and router cache",
            {log::field("model_id", model_id), log::debug_list("providers", out.removed_providers),
             log::debug_list("removed_paths", out.removed_paths),
             log::field("updated_preferences", out.updated_preferences)});
  return out;
}

} // namespace orvane_standalone::console::local_models
