/*
 * Maintains one provider entry and its models in the user's OpenCode configuration, and reports
 * whether OpenCode is present. The writing operations share one path: locate the file, load it
 * with read_or_create, check its shape, back it up, change the parsed document and write it out.
 * Comments and trailing commas are stripped before parsing, so the rewritten file has none; the
 * backup holds the text as it was read. Helpers that fail log the cause and return the HTTP
 * status, which the operation sends with an empty body.
 */
#include "standalone/src/console/agents/opencode.hpp"

#include <utility>
#include <vector>

#include "core/src/log.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/agents/agent_files.hpp"
#include "standalone/src/console/common.hpp"

namespace orvane_standalone::console::opencode {

namespace fs = std::filesystem;
namespace log = orvane_core::log;
namespace files = agent_files;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::opencode";

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stands in for a missing file. It has no entry for this provider yet, so only configure_provider
// can build on it; configure_model answers 412.
Json new_document() {
  Json doc = Json::object();
  doc["$schema"] = std::string(kSchemaUrl);
  doc["provider"] = Json::object();
  return doc;
}

http::Response oc_result(std::string_view action, std::string message) {
  common::OrderedJson out;
  out["ok"] = true;
  out["action"] = std::string(action);
  out["message"] = std::move(message);
  return common::ordered_json(out);
}

// The document as read, with what the backup needs.
struct Loaded {
  Json document;
  bool existed = false;
  // The text as read, comments included. The backup is made from this, since the parsed document
  // has lost them.
  std::string text;
};

std::expected<Loaded, int> read_or_create(const fs::path& path) {
  if (!files::exists(path)) {
    (void)files::create_dirs(path.parent_path());
    return Loaded{new_document(), false, {}};
  }
  auto text = files::read_text(path);
  // Turns bad encoding into the same kind of error as a failed read, so the branch below handles
  // both.
  if (text && !orvane_core::text::is_valid_utf8(*text)) text = std::unexpected("stream did not contain valid UTF-8");
  if (!text) {
    log::error(kTarget, "opencode: read failed: " + text.error());
    return std::unexpected(500);
  }
  auto parsed = orvane_core::json::parse(strip_jsonc(*text));
  if (!parsed) {
    log::error(kTarget, "opencode: JSON parse failed: " + parsed.error().message());
    // Text that is not valid JSON even after stripping answers 422, while a file that cannot be
    // read answers 500.
    return std::unexpected(422);
  }
  return Loaded{std::move(*parsed), true, std::move(*text)};
}

std::expected<void, int> backup(const fs::path& path, const Loaded& loaded) {
  // With no earlier file there is nothing to save, which counts as success.
  if (!loaded.existed) return {};
  if (auto w = files::write_private(backup_path(path), loaded.text); !w) {
    log::error(kTarget, "opencode: backup failed: " + w.error());
    return std::unexpected(500);
  }
  return {};
}

// `holds_new_key`: the document has just received an API key, so the file
// becomes private whatever its mode was.
std::expected<void, int> write(const fs::path& path, const Json& document, bool holds_new_key = false) {
  const std::string text = serialise(document);
  if (auto w = holds_new_key ? files::write_atomic_secret(path, text) : files::write_atomic(path, text, 0600); !w) {
    log::error(kTarget, "opencode: write failed: " + w.error());
    return std::unexpected(500);
  }
  return {};
}

std::expected<fs::path, int> locate() {
  auto path = config_path(orvane_core::text::env("HOME"));
  if (!path) {
    log::error(kTarget, "opencode: no configuration file location: HOME is not set");
    return std::unexpected(500);
  }
  return *path;
}

// provider/"orvane-desktop" when it is an object.
Json* provider_entry(Json& document) {
  // The pointer leads into the document itself: edits through it change what is written, and it
  // must not be used once the entry has been replaced.
  if (!document.is_object()) return nullptr;
  auto p = document.find("provider");
  if (p == document.end() || !p->is_object()) return nullptr;
  auto e = p->find(kProviderId);
  if (e == p->end() || !e->is_object()) return nullptr;
  return &*e;
}

} // namespace

// One pass that copies strings verbatim and drops comments elsewhere, so "//" inside a quoted URL
// survives.
std::string remove_comments(std::string_view s, CommentRules rules) {
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < n) {
        const char d = s[i];
        out += d;
        // A backslash is copied together with the character after it, so \" does not end the
        // string. The index may step past the end here, which the loop conditions allow for.
        if (d == '\\') {
          if (i + 1 < n) out += s[i + 1];
          i += 2;
          continue;
        }
        ++i;
        if (d == '"') break;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      if (rules.slashes_after_colon_are_text && !out.empty() && out.back() == ':') {
        // "://" outside a string: only the first "/" is taken as text here,
        // the scan goes on with the second.
        out += c;
        ++i;
        continue;
      }
      const auto nl = s.find('\n', i);
      // Stops on the line feed instead of after it, so the next round copies it and the line
      // structure is kept.
      i = nl == std::string_view::npos ? n : nl;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const auto close = s.find("*/", i + 2);
      if (rules.keep_block_line_feeds) {
        // An unterminated comment keeps its line feeds too, the text's last
        // character aside.
        const std::size_t end = close != std::string_view::npos ? close : (n > 0 ? n - 1 : 0);
        // Only the line feeds of the comment are copied, so text after it stays on its original
        // line number.
        for (std::size_t k = i + 2; k < end; ++k) {
          if (s[k] == '\n') out += '\n';
        }
      }
      i = close == std::string_view::npos ? n : close + 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string strip_jsonc(std::string_view s) {
  const std::string out = remove_comments(s, {.slashes_after_colon_are_text = true, .keep_block_line_feeds = true});
  std::string result;
  result.reserve(out.size());
  bool in_string = false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const char c = out[k];
    if (in_string) {
      result += c;
      if (c == '\\') {
        // The escaped character is copied and skipped here, so an escaped quote does not switch
        // in_string off.
        if (k + 1 < out.size()) result += out[++k];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t j = k + 1;
      while (j < out.size() && json_blank(out[j])) ++j;
      // Drops the comma only when the next non-blank character closes an array or object; the
      // blanks after it are still copied.
      if (j < out.size() && (out[j] == ']' || out[j] == '}')) continue;
    }
    result += c;
  }
  return result;
}

std::optional<fs::path> config_path(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  const fs::path folder = fs::path(*home) / ".config" / "opencode";
  // The .jsonc file wins when both exist, and it is also the name used when neither does.
  if (files::exists(folder / "opencode.jsonc")) return folder / "opencode.jsonc";
  if (files::exists(folder / "opencode.json")) return folder / "opencode.json";
  return folder / "opencode.jsonc";
}

fs::path backup_path(const fs::path& config) {
  fs::path p = config;
  // Both forms lead to the same name: opencode.jsonc and opencode.json each give
  // opencode.jsonc.bak.
  p.replace_extension("jsonc.bak");
  return p;
}

std::string serialise(const Json& document) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // instead.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::size_t rename_model_keys(Json& document, const std::string& from, const std::string& to, bool prefix) {
  Json* entry = provider_entry(document);
  if (!entry) return 0;
  auto m = entry->find("models");
  if (m == entry->end() || !m->is_object()) return 0;
  Json& models = *m;
  // With from "a" and to "b", the key "a__x" becomes "b__x", while "ab" is left alone because the
  // two underscores are part of the match.
  const std::string prefix_text = from + "__";
  // The renames are listed first and applied afterwards, because erasing and inserting would
  // disturb the iteration over the same object.
  std::vector<std::pair<std::string, std::string>> renames;
  for (auto it = models.begin(); it != models.end(); ++it) {
    const std::string& key = it.key();
    if (key == from) {
      renames.emplace_back(key, to);
    } else if (prefix && key.starts_with(prefix_text)) {
      renames.emplace_back(key, to + "__" + key.substr(prefix_text.size()));
    }
  }
  std::size_t count = 0;
  for (const auto& [old_key, new_key] : renames) {
    // An unchanged name is not counted, so renaming a model to itself gives 0 and rename_model
    // writes nothing.
    if (old_key == new_key) continue;
    auto it = models.find(old_key);
    if (it == models.end()) continue;
    // The value has to be moved out before erase destroys the entry.
    Json value = std::move(*it);
    models.erase(it);
    models[new_key] = std::move(value);
    ++count;
  }
  return count;
}

std::optional<fs::path> detect_executable(const std::optional<std::string>& path_env, const std::string& home) {
  if (path_env) {
    std::string_view rest = *path_env;
    while (true) {
      const auto colon = rest.find(':');
      // For the last entry colon is npos, and substr then takes all that is left. An empty entry
      // gives the relative path "opencode", which is looked up in the current directory.
      const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "opencode";
      if (files::exists(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Tried in this order, and only after PATH has given no match.
  const std::string fixed[] = {home + "/.opencode/bin/opencode",     home + "/.local/bin/opencode",
                               home + "/.bun/bin/opencode",          home + "/.npm-global/bin/opencode",
                               "/opt/homebrew/bin/opencode",         "/usr/local/bin/opencode"};
  for (const auto& f : fixed) {
    if (files::exists(f)) return fs::path(f);
  }
  return std::nullopt;
}

ConfigureProviderRequest ConfigureProviderRequest::read(http::ObjectReader& r) {
  return ConfigureProviderRequest{.base_url = r.string("base_url"), .api_key = r.string("api_key")};
}

ConfigureModelRequest ConfigureModelRequest::read(http::ObjectReader& r) {
  return ConfigureModelRequest{.model_name = r.string("model_name"),
                               .display_name = r.nullable_string("display_name"),
                               .context = r.nullable_integer("context"),
                               .max_tokens = r.nullable_integer("max_tokens")};
}

RenameModelRequest RenameModelRequest::read(http::ObjectReader& r) {
  // A prefix without a value means false, so only the exact model name is renamed.
  return RenameModelRequest{
      .from = r.string("from"), .to = r.string("to"), .prefix = r.nullable_boolean("prefix").value_or(false)};
}

http::Response detect() {
  const auto home = orvane_core::text::env("HOME");
  const auto exe = detect_executable(orvane_core::text::env("PATH"), home.value_or(""));
  const auto path = config_path(home);
  bool config_exists = false;
  bool configured = false;
  std::size_t model_count = 0;
  if (path) {
    config_exists = files::exists(*path);
    if (config_exists) {
      auto text = files::read_text(*path);
      // A file that cannot be read, decoded or parsed is not an error here: config_exists stays
      // true, while the provider counts as not configured with 0 models.
      if (text && orvane_core::text::is_valid_utf8(*text)) {
        if (auto doc = orvane_core::json::parse(strip_jsonc(*text))) {
          if (Json* entry = provider_entry(*doc)) {
            configured = true;
            auto m = entry->find("models");
            if (m != entry->end() && m->is_object()) model_count = m->size();
          }
        }
      }
    }
  }
  common::OrderedJson out;
  // An existing configuration file is enough to count as installed, even when no executable was
  // found.
  out["opencode_installed"] = exe.has_value() || config_exists;
  out["opencode_path"] = exe ? common::OrderedJson(files::display(*exe)) : common::OrderedJson(nullptr);
  out["config_exists"] = config_exists;
  // Without HOME this is an empty string, unlike opencode_path, which is null when unknown.
  out["config_path"] = path ? files::display(*path) : std::string();
  out["orvane_provider_configured"] = configured;
  out["model_count"] = model_count;
  return common::ordered_json(out);
}

http::Response configure_provider(const ConfigureProviderRequest& request) {
  // Tested before anything on disk is touched.
  if (request.base_url.empty() || request.api_key.empty()) return http::Response::empty(422);
  auto path = locate();
  if (!path) return http::Response::empty(path.error());
  auto loaded = read_or_create(*path);
  if (!loaded) return http::Response::empty(loaded.error());
  Json& doc = loaded->document;
  // A document or provider member of another kind has nowhere to take the
  // entry: refused rather than answered as stored.
  if (!doc.is_object()) {
    log::error(kTarget, "opencode: config is not an object");
    return http::Response::empty(422);
  }
  if (auto p = doc.find("provider"); p != doc.end() && !p->is_object()) {
    log::error(kTarget, "opencode: provider is not an object");
    return http::Response::empty(422);
  }
  // The backup comes before the first change to the document, and a failure here ends the request
  // with the file as it was.
  if (auto b = backup(*path, *loaded); !b) return http::Response::empty(b.error());

  Json* old = provider_entry(doc);
  // Recorded now, because the entry is replaced below and old must not be followed after that.
  const bool updated = old != nullptr;
  Json models = Json::object();
  if (old) {
    // The models are carried over into the new entry, so changing the URL or key keeps them. Other
    // members of the old entry are not kept.
    if (auto m = old->find("models"); m != old->end() && m->is_object()) models = std::move(*m);
  }
  Json block = Json::object();
  block["models"] = std::move(models);
  block["name"] = "Orvane Desktop";
  block["npm"] = "@ai-sdk/openai-compatible";
  // A list of pairs that each start with a string becomes a JSON object, not an array of arrays.
  block["options"] = Json{{"apiKey", request.api_key}, {"baseURL", request.base_url}};
  if (!doc.contains("provider")) doc["provider"] = Json::object();
  doc["provider"][std::string(kProviderId)] = std::move(block);

  // The document now holds the API key, hence the private form of write.
  if (auto w = write(*path, doc, true); !w) return http::Response::empty(w.error());
  return oc_result(updated ? "updated" : "created", "Orvane Desktop provider configured in OpenCode.");
}

http::Response configure_model(const ConfigureModelRequest& request) {
  // Token counts are unsigned.
  for (const auto& [name, value] : {std::pair{"context", request.context}, std::pair{"max_tokens", request.max_tokens}}) {
    if (value && *value < 0) {
      return http::unprocessable(std::string(name) + ": invalid value: integer `" + std::to_string(*value) +
                                 "`, expected u64");
    }
  }
  if (request.model_name.empty()) return http::Response::empty(422);
  auto path = locate();
  if (!path) return http::Response::empty(path.error());
  auto loaded = read_or_create(*path);
  if (!loaded) return http::Response::empty(loaded.error());
  Json* entry = provider_entry(loaded->document);
  // Also the result when there is no configuration file, since a new document has no provider
  // entry; the document is not written in that case.
  if (!entry) return http::Response::empty(412);
  if (auto m = entry->find("models"); m != entry->end() && !m->is_object()) {
    log::error(kTarget, "opencode: models is not an object");
    return http::Response::empty(422);
  }
  if (auto b = backup(*path, *loaded); !b) return http::Response::empty(b.error());

  if (!entry->contains("models")) (*entry)["models"] = Json::object();
  Json& models = (*entry)["models"];
  auto existing = models.find(request.model_name);
  // Anything stored under this name that is not an object is replaced too, but is reported as
  // "added".
  const bool updated = existing != models.end() && existing->is_object();
  Json model = Json::object();
  // The entry is built afresh, so limits left out take these defaults and not the values stored
  // before. A context of 32000 with no max_tokens gives context 32000 and output 16384.
  model["limit"] = Json{{"context", request.context.value_or(131072)}, {"output", request.max_tokens.value_or(16384)}};
  model["name"] = request.display_name.value_or(request.model_name);
  models[request.model_name] = std::move(model);

  if (auto w = write(*path, loaded->document); !w) return http::Response::empty(w.error());
  const std::string action = updated ? "updated" : "added";
  return oc_result(action, "Model '" + request.model_name + "' " + action + " in OpenCode.");
}

http::Response rename_model(const RenameModelRequest& request) {
  if (request.from.empty() || request.to.empty()) return http::Response::empty(422);
  auto path = locate();
  if (!path) return http::Response::empty(path.error());
  // Asked before read_or_create, which would otherwise create the folder and hand back a new
  // document for a mere rename.
  if (!files::exists(*path)) return oc_result("noop", "OpenCode is not configured; nothing to update.");
  auto loaded = read_or_create(*path);
  if (!loaded) return http::Response::empty(loaded.error());
  if (!provider_entry(loaded->document)) {
    return oc_result("noop", "Orvane is not configured in OpenCode; nothing to update.");
  }
  // Made before the number of matches is known, so a request that matches no model still writes
  // the backup.
  if (auto b = backup(*path, *loaded); !b) return http::Response::empty(b.error());
  const std::size_t count = rename_model_keys(loaded->document, request.from, request.to, request.prefix);
  // Returning before the write leaves the file as it is, its comments and layout included.
  if (count == 0) return oc_result("noop", "No matching OpenCode models to update.");
  if (auto w = write(*path, loaded->document); !w) return http::Response::empty(w.error());
  return oc_result("renamed", count == 1 ? std::string("Updated 1 model id in OpenCode.")
                                         : "Updated " + std::to_string(count) + " model ids in OpenCode.");
}

} // namespace orvane_standalone::console::opencode
