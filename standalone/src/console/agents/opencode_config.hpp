#pragma once
// The gateway's own OpenCode configuration files: the managed document the
// agent server reads (through OPENCODE_CONFIG_DIR), and the merge of the
// provider entry "orvane" into the user's own OpenCode configuration.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_standalone::console::opencode_config {

inline constexpr std::string_view kProviderId = "orvane";

// One model offered to OpenCode: its id and display name.
struct Model {
  std::string id;
  std::string name;
};
using ModelList = std::vector<Model>;

// <data root>/opencode.
std::filesystem::path orvane_opencode_config_dir();

// The managed document: "$schema", then "provider" with the "orvane" block,
// then "model" ("orvane/<default>") when a default is given; pretty-printed,
// no final line feed.
std::string generate_orvane_config(const ModelList& models, const std::string& base_url, const std::string& api_key,
                                   const std::optional<std::string>& default_model);

// Writes "opencode.jsonc" into the managed folder (created private, 0700);
// the written file's path or the error.
std::expected<std::filesystem::path, std::string> write_orvane_config(const std::string& text);

// Comment removal for the merge: "//" and "/* */" outside strings, dropped
// whole (block comments take their line feeds with them); commas stay.
std::string strip_comments(std::string_view text);

// $XDG_CONFIG_HOME (or <home>/.config when that is unset or empty)
// /opencode/opencode.jsonc.
std::filesystem::path user_config_path(const std::optional<std::string>& xdg_config_home, const std::string& home);

struct AddToUserResult {
  std::string action;  // "created" or "updated"
  std::string config_path;
  std::optional<std::string> backup_path;
  std::size_t models_added = 0;
};

// Merges the "orvane" provider into the user's configuration, keeping every
// other member; the error is a one-line text. `now` gives whole seconds since
// 1970 for the backup's name; the locations come from the environment.
std::expected<AddToUserResult, std::string> add_to_user_config(const ModelList& models, const std::string& base_url,
                                                               const std::string& api_key,
                                                               const std::function<std::int64_t()>& now);
// The same at `path`.
std::expected<AddToUserResult, std::string> add_to_user_config_at(const std::filesystem::path& path,
                                                                  const ModelList& models, const std::string& base_url,
                                                                  const std::string& api_key,
                                                                  const std::function<std::int64_t()>& now);

} // namespace orvane_standalone::console::opencode_config
