/*
 * Builds the provider block that points OpenCode at the gateway and puts it in two places: a
 * managed document under the data root and the user's own configuration. One template makes the
 * block for both. The managed document is generated and written by two separate calls. The merge
 * is a single call that backs the file up, strips comments, parses, replaces one provider entry
 * and writes the result back. No state is kept between calls, and a failing merge names the step
 * that failed in its error text.
 */
#include "standalone/src/console/agents/opencode_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "core/src/paths.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/agents/agent_files.hpp"
#include "standalone/src/console/agents/opencode.hpp"

namespace orvane_standalone::console::opencode_config {

namespace fs = std::filesystem;
namespace log = orvane_core::log;
namespace files = agent_files;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::opencode_config";
constexpr int kContextLimit = 131072;
constexpr int kOutputLimit = 16384;

// The provider block, members in the order OpenCode users expect to read.
template <typename J>
J provider_block(const ModelList& models, const std::string& base_url, const std::string& api_key) {
  // Assignment order decides the printed order only for a J that keeps insertion order, as
  // ordered_json does.
  J block = J::object();
  block["name"] = "Orvane Desktop";
  block["npm"] = "@ai-sdk/openai-compatible";
  J options = J::object();
  options["apiKey"] = api_key;
  options["baseURL"] = base_url;
  block["options"] = std::move(options);
  J entries = J::object();
  for (const auto& m : models) {
    J entry = J::object();
    entry["name"] = m.name;
    J limit = J::object();
    limit["context"] = kContextLimit;
    limit["output"] = kOutputLimit;
    entry["limit"] = std::move(limit);
    // Entries are keyed by id, so of two models with the same id the later one wins.
    entries[m.id] = std::move(entry);
  }
  block["models"] = std::move(entries);
  return block;
}

} // namespace

// The serve code also hands this folder to the child and reads the agent's key back from it.
fs::path orvane_opencode_config_dir() { return fs::path(orvane_core::paths::data_root()) / "opencode"; }

std::string generate_orvane_config(const ModelList& models, const std::string& base_url, const std::string& api_key,
                                   const std::optional<std::string>& default_model) {
  using Ordered = nlohmann::ordered_json;
  Ordered doc = Ordered::object();
  doc["$schema"] = std::string(opencode::kSchemaUrl);
  Ordered provider = Ordered::object();
  provider[std::string(kProviderId)] = provider_block<Ordered>(models, base_url, api_key);
  doc["provider"] = std::move(provider);
  // The part before the slash must equal the provider's key above, so both use kProviderId: a
  // default of "m1" gives "orvane/m1".
  if (default_model) doc["model"] = std::string(kProviderId) + "/" + *default_model;
  try {
    // Invalid UTF-8 in a name or key becomes a replacement character instead of throwing. Should
    // dump fail for another reason, the caller still gets a valid, empty JSON object.
    return doc.dump(2, ' ', false, Ordered::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

std::expected<fs::path, std::string> write_orvane_config(const std::string& text) {
  const fs::path dir = orvane_opencode_config_dir();
  if (auto made = files::create_dirs(dir); !made) return std::unexpected(made.error());
  // The file holds an API key of the gateway.
  ::chmod(dir.c_str(), 0700);
  const fs::path file = dir / "opencode.jsonc";
  if (auto w = files::write_atomic_secret(file, text); !w) return std::unexpected(w.error());
  return file;
}

// With the default rules a "//" outside a string starts a comment even right after a colon, while
// an address inside quotes is left as it is.
std::string strip_comments(std::string_view s) { return opencode::remove_comments(s, {}); }

fs::path user_config_path(const std::optional<std::string>& xdg_config_home, const std::string& home) {
  const fs::path base =
      (xdg_config_home && !xdg_config_home->empty()) ? fs::path(*xdg_config_home) : fs::path(home) / ".config";
  return base / "opencode" / "opencode.jsonc";
}

std::expected<AddToUserResult, std::string> add_to_user_config(const ModelList& models, const std::string& base_url,
                                                               const std::string& api_key,
                                                               const std::function<std::int64_t()>& now) {
  return add_to_user_config_at(
      user_config_path(orvane_core::text::env("XDG_CONFIG_HOME"), orvane_core::paths::home_dir()), models, base_url,
      api_key, now);
}

std::expected<AddToUserResult, std::string> add_to_user_config_at(const fs::path& path, const ModelList& models,
                                                                  const std::string& base_url,
                                                                  const std::string& api_key,
                                                                  const std::function<std::int64_t()>& now) {
  // The folder has to exist before either the backup or the new file can be written into it.
  if (auto made = files::create_dirs(path.parent_path()); !made) return std::unexpected("create dir: " + made.error());

  AddToUserResult result;
  result.config_path = files::display(path);
  result.models_added = models.size();

  std::string text;
  if (files::exists(path)) {
    // The rewrite drops the user's comments: without a copy of the file as
    // it was, nothing is changed.
    auto read = files::read_text(path);
    if (!read) return std::unexpected("backup: " + read.error());
    fs::path backup = path;
    // At second 1700000000 "opencode.jsonc" gives "opencode.jsonc.orvane-1700000000.bak". A
    // negative clock counts as 0, which keeps a minus sign out of the name.
    backup.replace_extension("jsonc.orvane-" + std::to_string(std::max<std::int64_t>(0, now())) + ".bak");
    if (auto b = files::write_private(backup, *read); !b) return std::unexpected("backup: " + b.error());
    result.backup_path = files::display(backup);
    // Text we cannot read as such is not replaced by a document holding
    // only the provider.
    if (!orvane_core::text::is_valid_utf8(*read)) return std::unexpected("read: stream did not contain valid UTF-8");
    text = std::move(*read);
  }

  Json doc = Json::object();
  // A missing, empty or blank file skips the parser and starts from an empty object.
  if (!orvane_core::text::trim(text).empty()) {
    auto parsed = orvane_core::json::parse(strip_comments(text));
    if (!parsed) return std::unexpected("parse: " + parsed.error().message());
    doc = std::move(*parsed);
  }
  // Checked before the first key access: indexing an array by key throws, and a null would
  // silently turn into an object.
  if (!doc.is_object()) return std::unexpected("config is not an object");
  if (!doc.contains("provider")) doc["provider"] = Json::object();
  // A reference into doc, so the edit below changes the document that is dumped later.
  Json& provider = doc["provider"];
  if (!provider.is_object()) return std::unexpected("provider is not an object");
  // Has to be asked before the assignment below, which inserts the key and would make the answer
  // "updated" in both cases.
  result.action = provider.contains(kProviderId) ? "updated" : "created";
  // Replaces the whole entry: models or options the user added under "orvane" remain only in the
  // backup, while other providers keep theirs.
  provider[std::string(kProviderId)] = provider_block<Json>(models, base_url, api_key);

  std::string out;
  try {
    out = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize: ") + e.what());
  }
  // The merged document now holds the API key, hence the same secret write as for the managed
  // file.
  if (auto w = files::write_atomic_secret(path, out); !w) return std::unexpected("write: " + w.error());

  log::info(kTarget, "opencode: user config " + result.action + " at " + result.config_path + " (" +
                         std::to_string(models.size()) + " models, backup=" +
                         (result.backup_path ? *result.backup_path : std::string("none")) + ")");
  return result;
}

} // namespace orvane_standalone::console::opencode_config
