#pragma once
// Hermes Agent: reports the user's installation and points the agent's main
// model at the gateway by rewriting the model block of its config.yaml,
// keeping every other line, after saving backups.
//
// The file is handled as lines of text, not re-serialised, so the user's
// comments and layout survive. Values from the request are written as YAML
// scalars that read back as exactly the text sent (see yaml_scalar), so a
// value can never add keys or lines of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/http/json_body.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::console::hermes_agent {

// Where the agent lives, derived from the environment at each request.
struct Locations {
  std::filesystem::path home;          // the home folder
  std::filesystem::path hermes_home;   // HERMES_HOME when set and not empty, else <home>/.hermes
  std::filesystem::path config;        // <hermes home>/config.yaml
  std::vector<std::filesystem::path> applications;  // the system one first

  static Locations from_env();
  static Locations under(std::filesystem::path home, std::optional<std::string> hermes_home);
};

// ---- The model block -------------------------------------------------------------

// Lines split at line feeds, a carriage return before each dropped; a final
// line feed does not start another line.
std::vector<std::string> split_lines(std::string_view text);

// Lines [start, end): start is the "model:" line; blank lines inside belong to it.
struct ModelBlock {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<ModelBlock> find_model_block(const std::vector<std::string>& lines);

// The index of the block's first line for `key` ("default:" at any depth).
std::optional<std::size_t> key_line(const std::vector<std::string>& lines, const ModelBlock& block,
                                    std::string_view key);
// A key's value: the rest of its line, trimmed, then double and then single
// quotes removed from both ends; a trailing comment stays part of it.
std::optional<std::string> key_value(const std::vector<std::string>& lines, const ModelBlock& block,
                                     std::string_view key);

// ---- YAML scalars ------------------------------------------------------------------

// Whether a YAML reader reads `value` written plain (after "key: ") back as
// the same string: not empty, printable, no surrounding blanks, no quote,
// backslash, "#", ": " or tab, no leading indicator, no trailing ":", and not
// a word or number YAML gives another type (true, no, null, ~, 123, 0x1F,
// 1e3, .inf, dates, ...).
bool plain_scalar_ok(std::string_view value);
// `value` as a double-quoted YAML scalar: \, " and every character a reader
// could take for something else escaped.
std::string double_quoted(std::string_view value);
// Plain when plain_scalar_ok, else double-quoted.
std::string yaml_scalar(std::string_view value);

struct ConfigureRequest {
  std::string base_url;
  std::string api_key;
  std::string model;

  static ConfigureRequest read(http::ObjectReader& r);
};

// The configuration text with the model block set to the request's values.
std::string rewrite(std::string_view text, const ConfigureRequest& request);

// ---- The routes' work (blocking) -------------------------------------------------

struct Status {
  bool installed = false;
  bool app_present = false;
  bool running = false;
  bool configured = false;
  std::optional<std::string> main_model;
  std::optional<std::string> main_base_url;
  std::optional<std::string> app_path;
};
// `running` comes from the process check.
Status read_status(const Locations& where, bool running);
// Whether a process of the application runs (pgrep, 5 s at most).
bool app_running();

struct Configured {
  bool created = false;
  std::string config_path;
  std::optional<std::string> backup_path;
};
// The configure steps; an error is the status to answer (already logged).
// `now` gives whole seconds since 1970 for the timed backup's name.
std::expected<Configured, int> configure(const Locations& where, const ConfigureRequest& request,
                                         const std::function<std::int64_t()>& now);

// Deletes timed backups in `folder` beyond the five with the highest numbers.
void prune_timed_backups(const std::filesystem::path& folder);

// ---- Routes ----------------------------------------------------------------------

// GET /api/hermes-agent/status
boost::asio::awaitable<http::Response> status();
// POST /api/hermes-agent/configure
boost::asio::awaitable<http::Response> configure_route(ConfigureRequest request);

} // namespace orvane_standalone::console::hermes_agent
