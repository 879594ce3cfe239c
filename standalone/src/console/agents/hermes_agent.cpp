/*
 * Edits the model block of a YAML configuration as plain lines and reports what is installed,
 * running and configured. Configuring goes through configure, which reads the file, saves backups,
 * passes the text to rewrite and replaces the file only as its last step. Status uses the same
 * line splitting and block search, so both paths agree on what counts as the model block. The two
 * coroutines at the end move the blocking work off through run_blocking and then only shape the
 * answer. Locations are worked out anew inside that work, and no state is kept between requests.
 */
#include "standalone/src/console/agents/hermes_agent.hpp"

#include <algorithm>
#include <chrono>
#include <regex>
#include <system_error>
#include <utility>

#include "core/src/blocking.hpp"
#include "core/src/log.hpp"
#include "core/src/paths.hpp"
#include "core/src/process.hpp"
#include "core/src/text.hpp"
#include "core/src/unicode.hpp"
#include "standalone/src/console/agents/agent_files.hpp"
#include "standalone/src/console/common.hpp"

namespace orvane_standalone::console::hermes_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = orvane_core::log;
namespace files = agent_files;
namespace process = orvane_core::process;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::hermes_agent";
// This name also starts with the timed prefix and ends with the timed suffix, but "original" is
// not a number, so timed_backup_number rejects it and pruning never deletes it.
constexpr std::string_view kFirstBackup = "config.yaml.orvane-original.bak";
constexpr std::string_view kTimedPrefix = "config.yaml.orvane-";
constexpr std::string_view kTimedSuffix = ".bak";
constexpr std::size_t kTimedKept = 5;

// Compares bytes directly, so the answer does not depend on the locale and bytes of multi-byte
// UTF-8 characters are never taken for blanks.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }
bool blank(std::string_view line) { return trim(line).empty(); }

// Decodes one UTF-8 sequence at `i`; a malformed byte reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length; 0 marks a continuation byte (0x80 to 0xBF), which
  // cannot start a character.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // The bounds test comes before the slice is checked, so a sequence cut off by the end of the
  // text counts as malformed. Skipping a single byte keeps the callers' loops moving and lets a
  // good character right after the bad byte still be decoded.
  if (len == 0 || i + len > s.size() || !orvane_core::text::is_valid_utf8(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  // The lead byte's marker bits are masked off, then each further byte adds six bits. For C3 A9
  // the start is 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Characters a YAML reader takes as they are inside a scalar: no control
// characters, no line breaks of any kind (NEL, LS, PS), no byte-order mark
// and none of the non-characters readers refuse.
bool yaml_printable(char32_t cp) {
  // Tab and line feed fall under this test as well, so a value holding them is never written
  // plain.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls, NEL among them
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return true;
}

// Words and numbers that YAML readers (1.1 and 1.2 core schemas) resolve to
// something other than a string.
bool resolves_to_non_string(const std::string& s) {
  // Compiled once, on the first call, and shared by later calls.
  static const std::regex kSpecial(
      // booleans (1.1 includes y/n and on/off)
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // null
      "|~|null|Null|NULL"
      // integers: binary, octal (both forms), decimal, hexadecimal, sexagesimal
      "|[-+]?0b[0-1_]+|[-+]?0o?[0-7_]+|[-+]?[0-9][0-9_]*|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      // floats: with a dot, with an exponent only (1.2), sexagesimal, inf, nan
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // merge key and value indicator
      "|<<|=",
      std::regex::extended);
  // Dates and timestamps (1.1): read as dates, never as the text.
  static const std::regex kDate("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \t].*)?", std::regex::extended);
  // regex_match must cover the whole string, so "no" and "12:30" are caught while "nothing" and
  // "12:30pm" stay ordinary text.
  return std::regex_match(s, kSpecial) || std::regex_match(s, kDate);
}

std::string timed_backup_name(std::int64_t seconds) {
  // A negative time is raised to 0: a minus sign in the name would make timed_backup_number reject
  // it, and pruning would then pass the file over.
  return std::string(kTimedPrefix) + std::to_string(std::max<std::int64_t>(0, seconds)) + std::string(kTimedSuffix);
}

// The number of a timed backup's name, without leading zeros; none for any
// other name.
std::optional<std::string> timed_backup_number(std::string_view name) {
  if (!name.starts_with(kTimedPrefix) || !name.ends_with(kTimedSuffix)) return std::nullopt;
  // The subtraction cannot wrap below zero: the prefix ends in "-" and the suffix holds none, so
  // the two cannot overlap in a name that matches both.
  std::string_view digits = name.substr(kTimedPrefix.size(), name.size() - kTimedPrefix.size() - kTimedSuffix.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // The number stays text, so a digit string too long for an integer type can still be ordered.
  return std::string(digits);
}

// Log messages carry request text: control characters are shown escaped so
// a value cannot start a line of its own in the log.
std::string loggable(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static const char* hex = "0123456789abcdef";
      out += "\\u{";
      if (u >= 0x10) out += hex[u >> 4];
      out += hex[u & 0xF];
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

// ---- Locations -------------------------------------------------------------------

Locations Locations::under(fs::path home, std::optional<std::string> hermes_home) {
  Locations l;
  // The parameter is moved from here, so the lines below must read l.home and not home.
  l.home = std::move(home);
  l.hermes_home = (hermes_home && !hermes_home->empty()) ? fs::path(*hermes_home) : l.home / ".hermes";
  l.config = l.hermes_home / "config.yaml";
  l.applications = {fs::path("/Applications/Hermes.app"), l.home / "Applications" / "Hermes.app"};
  return l;
}

Locations Locations::from_env() {
  return under(orvane_core::paths::home_dir(), orvane_core::text::env("HERMES_HOME"));
}

// ---- The model block -------------------------------------------------------------

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // A last line without a line feed is kept as it stands, a trailing carriage return included.
      lines.emplace_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::optional<ModelBlock> find_model_block(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only an unindented line that is exactly "model:", trailing blanks aside, opens the block; a
    // "model:" nested under another key is passed over.
    if (indented(lines[i]) || trim_end(lines[i]) != "model:") continue;
    ModelBlock block{i, lines.size()};
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      // The next unindented line that is not blank closes the block; without one it runs to the
      // end of the file. The lines "model:", "  default: a", "", "agent:" give start 0 and end 3.
      if (!blank(lines[j]) && !indented(lines[j])) {
        block.end = j;
        break;
      }
    }
    return block;
  }
  return std::nullopt;
}

std::optional<std::size_t> key_line(const std::vector<std::string>& lines, const ModelBlock& block,
                                    std::string_view key) {
  for (std::size_t j = block.start + 1; j < block.end; ++j) {
    const std::string_view t = trim_start(lines[j]);
    // The colon must follow the key at once, so "default" does not match "default_x:". The size
    // test keeps the index inside the line.
    if (t.size() > key.size() && t.starts_with(key) && t[key.size()] == ':') return j;
  }
  return std::nullopt;
}

std::optional<std::string> key_value(const std::vector<std::string>& lines, const ModelBlock& block,
                                     std::string_view key) {
  const auto at = key_line(lines, block, key);
  if (!at) return std::nullopt;
  // key_line has already matched the key and its colon, so this offset lies within the line. A
  // bare "default:" therefore gives an empty string, whereas a missing key gives none.
  std::string_view rest = trim_start(lines[*at]).substr(key.size() + 1);
  rest = trim_char(trim_char(trim(rest), '"'), '\'');
  return std::string(rest);
}

// ---- YAML scalars ------------------------------------------------------------------

bool plain_scalar_ok(std::string_view value) {
  if (value.empty()) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // Refuses these characters in first place even where YAML would accept some of them, as in "-x";
  // the only cost is a pair of quotes.
  if (kIndicators.find(value.front()) != std::string_view::npos) return false;
  if (value.front() == ' ' || value.back() == ' ' || value.back() == ':') return false;
  if (value.find_first_of("\"'\\#\t") != std::string_view::npos) return false;
  if (value.find(": ") != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (!yaml_printable(next_code_point(value, i))) return false;
  }
  // Needed besides the loop above: a malformed byte decodes as U+FFFD, which yaml_printable
  // accepts.
  if (!orvane_core::text::is_valid_utf8(value)) return false;
  return !resolves_to_non_string(std::string(value));
}

std::string double_quoted(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    const char32_t cp = next_code_point(value, i);
    switch (cp) {
      // Inside this switch, continue moves on to the next character of the loop, while break only
      // leaves the switch and reaches the general cases below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    // Control characters without a short escape end up here, for example 0x7F as \x7F.
    if (cp < 0x100 && !yaml_printable(cp)) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
    } else if (!yaml_printable(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
    } else {
      // Malformed input bytes arrive here as U+FFFD, so the output is valid UTF-8 even when the
      // value was not.
      orvane_core::text::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string yaml_scalar(std::string_view value) {
  return plain_scalar_ok(value) ? std::string(value) : double_quoted(value);
}

ConfigureRequest ConfigureRequest::read(http::ObjectReader& r) {
  return ConfigureRequest{.base_url = r.string("base_url"), .api_key = r.string("api_key"), .model = r.string("model")};
}

std::string rewrite(std::string_view text, const ConfigureRequest& request) {
  std::vector<std::string> lines = split_lines(text);
  // Empty text counts as ending in a line feed, so a newly created file ends with one; an existing
  // file keeps whichever ending it had.
  const bool final_lf = text.empty() || text.back() == '\n';
  // The order here is the order in which missing keys are written. The base URL is quoted whatever
  // it holds, while the model and the API key are quoted only when a plain scalar would not do.
  const std::pair<std::string_view, std::string> managed[] = {
      {"default", "default: " + yaml_scalar(request.model)},
      {"provider", "provider: custom"},
      {"base_url", "base_url: " + double_quoted(request.base_url)},
      {"api_key", "api_key: " + yaml_scalar(request.api_key)},
  };

  if (auto block = find_model_block(lines)) {
    // Two spaces serve only a block with no content; otherwise the first non-blank line sets the
    // indentation, so that added keys line up with the user's own.
    std::string indent = "  ";
    for (std::size_t j = block->start + 1; j < block->end; ++j) {
      if (blank(lines[j])) continue;
      const auto n = lines[j].find_first_not_of(" \t");
      indent = lines[j].substr(0, n);
      break;
    }
    std::vector<std::string> aside;
    for (const auto& [key, line] : managed) {
      if (auto at = key_line(lines, *block, key)) {
        // Replaces the line as a whole, including a comment at its end. The number of lines stays
        // the same, so the block's indices hold for the remaining keys.
        lines[*at] = indent + line;
      } else {
        aside.push_back(indent + line);
      }
    }
    // Missing keys go in together after the loop, directly below "model:", because inserting
    // earlier would shift the lines still to be searched. A block holding only "provider: x" gets
    // that line replaced and default, base_url and api_key added above it.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(block->start) + 1, aside.begin(), aside.end());
  } else {
    // Without a block, one is added after the last existing line.
    lines.emplace_back("model:");
    for (const auto& [key, line] : managed) lines.push_back("  " + line);
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (final_lf) out += '\n';
  return out;
}

// ---- Status and configure ----------------------------------------------------------

Status read_status(const Locations& where, bool running) {
  Status s;
  for (const auto& app : where.applications) {
    if (files::exists(app)) {
      s.app_present = true;
      s.app_path = files::display(app);
      break;
    }
  }
  // An unreadable or non-UTF-8 file is no error for the status: the model and base URL simply stay
  // unset, and configured is then false.
  if (auto text = files::read_text(where.config); text && orvane_core::text::is_valid_utf8(*text)) {
    const auto lines = split_lines(*text);
    if (auto block = find_model_block(lines)) {
      s.main_model = key_value(lines, *block, "default");
      s.main_base_url = key_value(lines, *block, "base_url");
    }
  }
  s.configured = s.main_base_url && (s.main_base_url->find("127.0.0.1") != std::string::npos ||
                                     s.main_base_url->find("localhost") != std::string::npos);
  // Judged by the agent's folder or its launcher, independently of the application bundle reported
  // as app_present.
  s.installed = files::is_directory(where.hermes_home / "hermes-agent") ||
                files::exists(where.home / ".local" / "bin" / "hermes");
  s.running = running;
  return s;
}

bool app_running() {
  process::Command c;
  c.program = "pgrep";
  c.search_path = true;
  // With -f, pgrep compares the pattern with whole command lines. It leaves itself out of the
  // matches, so its own argument does not count.
  c.args = {"-f", "Hermes.app/Contents/MacOS"};
  c.env = process::inherited_environment();
  c.time_limit = std::chrono::seconds(5);
  auto done = process::run(c);
  // A failed run, an unsuccessful exit and empty output all read as "not running".
  return done && done->success() && !done->out.empty();
}

void prune_timed_backups(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Matches are gathered first and deleted after the loop, so the folder does not change while it
  // is being iterated.
  std::vector<std::pair<std::string, fs::path>> found;
  for (const auto& entry : it) {
    if (auto n = timed_backup_number(entry.path().filename().native())) found.emplace_back(*n, entry.path());
  }
  if (found.size() <= kTimedKept) return;
  // Highest numbers first: longer digit strings are larger.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // Comparing lengths first puts "1000" ahead of "999", which a plain text comparison would
    // reverse.
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first > b.first;
  });
  // An error is put in ec and ignored, so one file that cannot be deleted does not stop the others
  // or fail the configure request.
  for (std::size_t i = kTimedKept; i < found.size(); ++i) fs::remove(found[i].second, ec);
}

std::expected<Configured, int> configure(const Locations& where, const ConfigureRequest& request,
                                         const std::function<std::int64_t()>& now) {
  const fs::path folder = where.config.parent_path();
  (void)files::create_dirs(folder);
  Configured result;
  result.config_path = files::display(where.config);
  // Must be asked before the write below, after which the file exists in either case.
  result.created = !files::exists(where.config);

  std::string text;
  if (!result.created) {
    // A file we cannot read as text is never replaced by one holding only
    // the model block: that would drop the user's whole configuration.
    auto read = files::read_text(where.config);
    if (!read || !orvane_core::text::is_valid_utf8(*read)) {
      log::error(kTarget, "hermes: config read failed: " + (read ? std::string("not valid UTF-8") : read.error()));
      return std::unexpected(500);
    }
    text = std::move(*read);

    // Written only while absent, so later runs, which read text this code has already rewritten,
    // do not replace the first copy. A failure here is ignored.
    if (!files::exists(folder / kFirstBackup)) (void)files::write_private(folder / kFirstBackup, text);
    const fs::path timed = folder / timed_backup_name(now());
    // A failed timed backup is logged but does not stop the change; backup_path then stays unset
    // and the answer reports null. Old backups are pruned only once the new one is written.
    if (auto b = files::write_private(timed, text); !b) {
      log::warn(kTarget, "hermes: config backup failed: " + b.error());
    } else {
      result.backup_path = files::display(timed);
      prune_timed_backups(folder);
    }
  }

  // For a file that does not exist yet the text is empty, and the result is the model block alone.
  const std::string updated = rewrite(text, request);
  if (auto w = files::write_atomic_secret(where.config, updated); !w) {
    log::error(kTarget, "hermes: config write failed: " + w.error());
    return std::unexpected(500);
  }
  // Names the model and the base URL but leaves out the API key.
  log::info(kTarget, "hermes: main model set to " + loggable(request.model) + " @ " + loggable(request.base_url) +
                         " (backup=" + (result.backup_path ? *result.backup_path : std::string("none")) + ")");
  return result;
}

// ---- Routes ----------------------------------------------------------------------

asio::awaitable<http::Response> status() {
  // The process check may wait up to its time limit and the rest reads files, so both run inside
  // run_blocking, not in the coroutine itself.
  auto op = orvane_core::run_blocking([] {
    const bool running = app_running();
    return read_status(Locations::from_env(), running);
  });
  const Status s = co_await std::move(op);
  common::OrderedJson out;
  out["installed"] = s.installed;
  out["appPresent"] = s.app_present;
  out["running"] = s.running;
  out["configured"] = s.configured;
  // Values that are not known are sent as null, so the answer has the same members each time.
  out["mainModel"] = s.main_model ? common::OrderedJson(*s.main_model) : common::OrderedJson(nullptr);
  out["mainBaseUrl"] = s.main_base_url ? common::OrderedJson(*s.main_base_url) : common::OrderedJson(nullptr);
  out["appPath"] = s.app_path ? common::OrderedJson(*s.app_path) : common::OrderedJson(nullptr);
  co_return common::ordered_json(out);
}

asio::awaitable<http::Response> configure_route(ConfigureRequest request) {
  auto op = orvane_core::run_blocking([request = std::move(request)] {
    // The clock is passed in as a function, and configure calls it only when there is an existing
    // file to back up.
    auto clock = [] {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    return configure(Locations::from_env(), request, clock);
  });
  auto done = co_await std::move(op);
  // The error value is itself the HTTP status, sent without a body; configure has already logged
  // the cause.
  if (!done) co_return http::Response::empty(done.error());
  common::OrderedJson out;
  out["ok"] = true;
  out["action"] = done->created ? "created" : "updated";
  out["configPath"] = done->config_path;
  out["backupPath"] = done->backup_path ? common::OrderedJson(*done->backup_path) : common::OrderedJson(nullptr);
  co_return common::ordered_json(out);
}

} // namespace orvane_standalone::console::hermes_agent
