#pragma once
// OpenCode's user configuration: detect OpenCode and the gateway's provider
// entry "orvane-desktop" in the user's own file, add or update that entry and
// its models, and rename model keys under it. Every change reads the
// JSON-with-comments file, removes comments, edits the parsed document and
// writes it back as plain JSON after copying the previous file to a backup;
// request values never enter the text other than through the serialiser.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/json.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::console::opencode {

// The address of OpenCode's configuration schema.
inline constexpr std::string_view kSchemaUrl = "https://opencode.ai/config.json";
inline constexpr std::string_view kProviderId = "orvane-desktop";

// Which comments a scan removes, outside string literals: "//" to the end
// of the line (kept as text right after a ":" when asked, as in "://") and
// "/* */" (its line feeds kept in place when asked).
struct CommentRules {
  bool slashes_after_colon_are_text = false;
  bool keep_block_line_feeds = false;
};
std::string remove_comments(std::string_view text, CommentRules rules);

// Comment and trailing-comma removal: "//" line comments (except right after
// a ":" outside a string, as in "://"), "/* */" block comments whose line
// feeds are kept, then every "," whose next non-blank character is "]" or
// "}", all outside string literals.
std::string strip_jsonc(std::string_view text);

// <home>/.config/opencode/ + "opencode.jsonc" when something is there, else
// "opencode.json" when something is there, else "opencode.jsonc"; none
// without a home folder.
std::optional<std::filesystem::path> config_path(const std::optional<std::string>& home);
// The one backup name of both file names: "opencode.jsonc.bak".
std::filesystem::path backup_path(const std::filesystem::path& config);

// Pretty-printed JSON, two-space indentation, members sorted, final line feed.
std::string serialise(const orvane_core::json::Json& document);

// Renames keys of provider/"orvane-desktop"/models: `from` to `to`, and with
// `prefix` also "<from>__<rest>" to "<to>__<rest>". Returns how many.
std::size_t rename_model_keys(orvane_core::json::Json& document, const std::string& from, const std::string& to,
                              bool prefix);

// The executable as the detect route looks it up: PATH, then the usual
// install folders under `home` ("" when unset) and the system ones.
std::optional<std::filesystem::path> detect_executable(const std::optional<std::string>& path_env,
                                                       const std::string& home);

struct ConfigureProviderRequest {
  std::string base_url;
  std::string api_key;
  static ConfigureProviderRequest read(http::ObjectReader& r);
};

struct ConfigureModelRequest {
  std::string model_name;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> context;
  std::optional<std::int64_t> max_tokens;
  static ConfigureModelRequest read(http::ObjectReader& r);
};

struct RenameModelRequest {
  std::string from;
  std::string to;
  bool prefix = false;
  static RenameModelRequest read(http::ObjectReader& r);
};

// The routes' work (blocking). The environment is read at each call.
http::Response detect();
http::Response configure_provider(const ConfigureProviderRequest& request);
http::Response configure_model(const ConfigureModelRequest& request);
http::Response rename_model(const RenameModelRequest& request);

} // namespace orvane_standalone::console::opencode
