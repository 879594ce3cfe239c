/*
 * Reports on the local models and serves the console routes for them. The status read-out joins
 * three sources: the built-in table, the model files under the data root and the backend rows in
 * the database, with best_provider_for_model linking a model to its backend. The installed list
 * uses the files alone. Each handler runs its file and database work through run_blocking and
 * turns the result into a response, while the route functions at the end only unpack the request.
 * No state is kept between calls, so each request sees the disk and database as they are then.
 */
#include "standalone/src/console/providers/local_models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/src/blocking.hpp"
#include "core/src/local_models/files.hpp"
#include "core/src/log.hpp"
#include "core/src/paths.hpp"
#include "core/src/unicode.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/health.hpp"

namespace orvane_standalone::console::local_models {

namespace fs = std::filesystem;
namespace log = orvane_core::log;
using common::OrderedJson;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::local_models";

// stat(2) with links followed; none when the metadata cannot be read.
std::optional<struct stat> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A link to a regular file counts as one; a dangling link does not, since stat then fails.
bool is_regular(const std::string& path) {
  auto st = stat_path(path);
  return st && S_ISREG(st->st_mode);
}

bool is_directory(const std::string& path) {
  auto st = stat_path(path);
  return st && S_ISDIR(st->st_mode);
}

// The raw names of a folder's entries in listing order; empty when it cannot
// be listed. An error part-way ends the listing with what was read.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // The increment that takes an error code is used because ++ would throw when reading the folder
  // fails.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The native bytes are kept, so a path built from the name still finds the entry when the name
    // is not valid UTF-8.
    out.push_back(it->path().filename().native());
  }
  return out;
}

OrderedJson size_or_null(const std::optional<struct stat>& st) {
  return st ? OrderedJson(static_cast<std::uint64_t>(st->st_size)) : OrderedJson(nullptr);
}

} // namespace

// ---- the table, paths and backends --------------------------------------------------

const KnownModel* known_model(std::string_view id) {
  // The returned pointer refers to the constant table and stays valid for the whole run.
  for (const auto& m : kKnownModels) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::string app_support() { return orvane_core::paths::data_root(); }

std::string model_file(std::string_view id) {
  // The id goes into the path unchecked. Callers holding an id from a request must first make sure
  // it is one plain path component, as download_status_json does.
  std::string p = app_support() + "/models/llamacpp/";
  p += id;
  p += "/model.gguf";
  return p;
}

std::expected<std::vector<LocalProvider>, int> local_providers(const sqlite::Pool& pool) {
  auto rows = pool.run([](sqlite::Connection& conn) -> sqlite::DbResult<std::vector<LocalProvider>> {
    auto q = conn.query(
        "SELECT id, name, default_model, available_models, is_healthy FROM backends "
        "WHERE type IN ('llamacpp', 'ollama', 'lmstudio', 'mlx', 'vllm')");
    if (!q) return std::unexpected(q.error());
    std::vector<LocalProvider> out;
    for (;;) {
      auto step = q->step();
      // An error part-way discards the rows read so far: callers get the complete list or an
      // error, never a shortened list.
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      LocalProvider p;
      p.id = q->column_text(0);
      p.name = q->column_text(1);
      p.default_model = q->column_text_opt(2);
      p.available_models = health::string_array(q->column_text_opt(3));
      // A NULL health column counts as not healthy.
      p.is_healthy = !q->is_null(4) && q->column_int64(4) != 0;
      out.push_back(std::move(p));
    }
    return out;
  });
  if (!rows) {
    log::error(kTarget, "/api/local-models/status query failed", {log::field("error", rows.error().display())});
    // The number is the HTTP status that the status handler sends; the database's own text goes
    // only to the log.
    return std::unexpected(500);
  }
  return std::move(*rows);
}

// The result points into `providers`, so it is valid only while that vector lives unchanged. It is
// null when no backend matches.
const LocalProvider* best_provider_for_model(const std::vector<LocalProvider>& providers, std::string_view model_id) {
  const LocalProvider* best = nullptr;
  // Rank 3 means no match. As only a strictly lower rank replaces the best so far, the earlier row
  // wins a tie: with ranks 2, 1, 1 the second row is chosen.
  int best_rank = 3;
  for (const auto& p : providers) {
    int rank = 3;
    if (p.name == model_id) {
      rank = 0;
    } else if (p.default_model && *p.default_model == model_id) {
      rank = 1;
    } else if (std::find(p.available_models.begin(), p.available_models.end(), model_id) != p.available_models.end()) {
      rank = 2;
    }
    if (rank < best_rank) {
      best = &p;
      best_rank = rank;
    }
  }
  return best;
}

std::string humanize_model_id(std::string_view model_id) {
  std::string out;
  bool first_piece = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = model_id.find('-', start);
    const std::string_view piece = model_id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // The blank is added before the piece is looked at, so empty pieces keep theirs: "a--b"
    // becomes "A  B" with two blanks, and an empty id stays empty.
    if (!first_piece) out += ' ';
    first_piece = false;
    if (!piece.empty()) {
      // The first character's length in bytes; ill-formed text keeps its bytes.
      const std::string valid = orvane_core::text::utf8_lossy(piece);
      std::u32string chars;
      if (orvane_core::text::decode_utf8(valid, chars) && !chars.empty()) {
        // Full upper-casing can turn one character into several, as "ß" into "SS", hence the loop
        // over a single character's result.
        for (char32_t c : orvane_core::text::to_upper_full(chars[0])) orvane_core::text::append_utf8(out, c);
        for (std::size_t i = 1; i < chars.size(); ++i) orvane_core::text::append_utf8(out, chars[i]);
      }
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

bool inference_server_installed() {
  const std::string dir = app_support() + "/inference-servers";
  for (const auto& entry : list_names(dir)) {
    if (orvane_core::local_models::is_executable_file(dir + "/" + entry + "/llama-server")) return true;
  }
  // On Linux llama.cpp is usually installed as a program on PATH.
  return orvane_core::local_models::llama_server_on_path().has_value();
}

// ---- status and installed list ---------------------------------------------------

std::expected<OrderedJson, int> status_json(const sqlite::Pool& pool) {
  auto providers = local_providers(pool);
  if (!providers) return std::unexpected(providers.error());
  // Looked up once, since the answer is the same for every row.
  const bool server = inference_server_installed();

  // Built-in models come first in table order, whether installed or not; other ids found on disk
  // follow in listing order.
  std::vector<std::string> ids;
  for (const auto& m : kKnownModels) ids.emplace_back(m.id);
  const std::string models = app_support() + "/models";
  for (const auto& engine : list_names(models)) {
    const std::string engine_dir = models + "/" + engine;
    if (!is_directory(engine_dir)) continue;
    for (const auto& entry : list_names(engine_dir)) {
      if (!is_regular(engine_dir + "/" + entry + "/model.gguf")) continue;
      std::string id = orvane_core::text::utf8_lossy(entry);
      // One row per id: a model that lies under two engine folders, or is already in the table, is
      // not added again.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }

  OrderedJson out = OrderedJson::array();
  for (const auto& id : ids) {
    const KnownModel* known = known_model(id);
    // Presence and size come from the llamacpp folder, whichever engine folder the id was found
    // in.
    const auto st = stat_path(model_file(id));
    const bool present = st && S_ISREG(st->st_mode);
    const LocalProvider* provider = best_provider_for_model(*providers, id);
    OrderedJson row = OrderedJson::object();
    row["id"] = id;
    row["displayName"] = known ? std::string(known->display_name) : humanize_model_id(id);
    row["modelFilePresent"] = present;
    // Follows stat alone, so it can hold a size while modelFilePresent is false, when the path is
    // not a regular file.
    row["modelFileBytes"] = size_or_null(st);
    // The table's size wins over the one on disk; an id outside the table uses the file's size, or
    // 0 without a file.
    row["catalogDiskBytes"] = known ? known->file_bytes : (st ? static_cast<std::uint64_t>(st->st_size) : 0);
    row["loadedRamBytes"] = known ? known->loaded_ram_bytes : 0;
    row["minRamGb"] = known ? known->min_ram_gb : 0;
    row["recommendedRamGb"] = known ? known->recommended_ram_gb : 0;
    row["inferenceServerInstalled"] = server;
    row["providerId"] = provider ? OrderedJson(provider->id) : OrderedJson(nullptr);
    row["providerName"] = provider ? OrderedJson(provider->name) : OrderedJson(nullptr);
    // Health plays no part here: with the file, a backend and the server in place, an unhealthy
    // backend gives isReady true and runtimeState "stopped".
    row["isReady"] = present && provider != nullptr && server;
    // The order of the tests matters: a missing file outranks the backend's state, and the null
    // test must precede the use of `provider`.
    row["runtimeState"] = !present ? "missing" : !provider ? "idle" : provider->is_healthy ? "running" : "stopped";
    out.push_back(std::move(row));
  }
  return out;
}

// Unlike the status rows, entries are kept per engine, so an id found under two engine folders
// appears twice.
OrderedJson installed_json() {
  struct Installed {
    std::string id, engine;
    std::uint64_t bytes;
  };
  std::vector<Installed> found;
  const std::string models = app_support() + "/models";
  for (const auto& engine : list_names(models)) {
    const std::string engine_dir = models + "/" + engine;
    // Skips plain files lying directly under models/.
    if (!is_directory(engine_dir)) continue;
    const std::string engine_name = orvane_core::text::utf8_lossy(engine);
    for (const auto& entry : list_names(engine_dir)) {
      const auto st = stat_path(engine_dir + "/" + entry + "/model.gguf");
      if (!st || !S_ISREG(st->st_mode)) continue;
      found.push_back({orvane_core::text::utf8_lossy(entry), engine_name, static_cast<std::uint64_t>(st->st_size)});
    }
  }
  // Only the id is compared; the stable sort leaves entries with equal ids in listing order.
  std::stable_sort(found.begin(), found.end(), [](const Installed& a, const Installed& b) { return a.id < b.id; });
  OrderedJson out = OrderedJson::array();
  for (const auto& m : found) {
    OrderedJson row = OrderedJson::object();
    row["id"] = m.id;
    row["engine"] = m.engine;
    row["bytes"] = m.bytes;
    out.push_back(std::move(row));
  }
  return out;
}

// ---- handlers ------------------------------------------------------------------

boost::asio::awaitable<http::Response> status(state::AppState state) {
  const sqlite::Pool& pool = state.pool;
  // The lambda refers to `state` inside the coroutine's frame, which stays alive because the
  // result is awaited before the function returns.
  auto op = orvane_core::run_blocking([&pool] { return status_json(pool); });
  auto out = co_await std::move(op);
  if (!out) co_return http::Response::empty(out.error());
  co_return common::ordered_json(*out);
}

boost::asio::awaitable<http::Response> installed() {
  auto op = orvane_core::run_blocking([] { return installed_json(); });
  auto out = co_await std::move(op);
  co_return common::ordered_json(out);
}

boost::asio::awaitable<http::Response> download_status(std::string model_id) {
  // The system clock is handed in as a function, so download_status_json itself does not depend on
  // the real time.
  auto op = orvane_core::run_blocking(
      [&model_id] { return download_status_json(model_id, [] { return std::chrono::system_clock::now(); }); });
  auto out = co_await std::move(op);
  co_return common::ordered_json(out);
}

boost::asio::awaitable<http::Response> remove(state::AppState state, std::string model_id) {
  auto op = orvane_core::run_blocking([&state, &model_id] { return remove_local_model(state, model_id); });
  auto out = co_await std::move(op);
  // A failure can come after some backends or folders are already gone, so an error reply does not
  // mean that nothing was removed.
  if (!out) {
    co_return common::fail(kTarget, "local model remove failed", out.error(), {log::field("model_id", model_id)});
  }
  // A built-in id gets a normal reply even when there was nothing left to remove, so deleting it
  // twice succeeds. Another id with neither a backend nor a folder gives 404.
  if (out->removed_providers.empty() && out->removed_paths.empty() && !known_model(model_id)) {
    co_return http::Response::empty(404);
  }
  OrderedJson reply = OrderedJson::object();
  reply["modelId"] = out->model_id;
  reply["removedProviders"] = out->removed_providers;
  reply["removedPaths"] = out->removed_paths;
  reply["updatedPreferences"] = out->updated_preferences;
  co_return common::ordered_json(reply);
}

// ---- routes ------------------------------------------------------------------------

namespace {

using boost::asio::awaitable;

awaitable<http::Response> status_route(state::AppState state, http::Request&) {
  auto op = status(std::move(state));
  co_return co_await std::move(op);
}

awaitable<http::Response> installed_route(state::AppState, http::Request&) {
  auto op = installed();
  co_return co_await std::move(op);
}

awaitable<http::Response> download_status_route(state::AppState, http::Request& request) {
  // The id is handed over as a string of its own, so the handler does not need the request.
  auto op = download_status(common::path_param(request, "model_id"));
  co_return co_await std::move(op);
}

awaitable<http::Response> remove_route(state::AppState state, http::Request& request) {
  auto op = remove(std::move(state), common::path_param(request, "model_id"));
  co_return co_await std::move(op);
}

} // namespace

routes::Table routes(const state::AppState& state) {
  using routes::Access;
  using routes::with_state;
  // The DELETE pattern would also fit the paths of the two fixed GET routes, with "status" or
  // "installed" as the id; the method tells them apart.
  return {
      {"GET", "/api/local-models/status", Access::gate, with_state(state, status_route)},
      {"GET", "/api/local-models/installed", Access::gate, with_state(state, installed_route)},
      {"GET", "/api/local-models/download-status/:model_id", Access::gate, with_state(state, download_status_route)},
      {"DELETE", "/api/local-models/:model_id", Access::gate, with_state(state, remove_route)},
  };
}

} // namespace orvane_standalone::console::local_models
