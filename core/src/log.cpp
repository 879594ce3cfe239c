/*
 * Filters, formats and writes log events from one process-wide state. A configuration, usually
 * read from the environment, is installed with init; event then takes the state's mutex, asks the
 * filter, reads the time, builds the line and gives it to the sink or to standard output. The
 * filter holds target prefixes sorted longest first, so the first match decides.
 */
#include "core/src/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/src/text.hpp"

namespace orvane_core::log {
namespace {

struct State {
  std::mutex mutex;  // serialises whole lines and guards the hooks
  Config config;
  bool initialised = false;
  std::function<void(std::string_view)> sink;
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Built on first use, which C++ makes thread-safe, so code running during static initialisation
// can call in here too.
State& state() {
  static State s;
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : names) {
    if (text::iequals_ascii(s, name)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Names are padded on the left to five characters, so targets line up in plain output.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

} // namespace

Field field(std::string_view name, std::string_view value) {
  return Field{std::string(name), std::string(value)};
}

Field field(std::string_view name, bool value) {
  return Field{std::string(name), value ? "true" : "false"};
}

Field field(std::string_view name, double value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

Field quoted_list(std::string_view name, const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(values[i]);
  }
  out += "]";
  return Field{std::string(name), std::move(out)};
}

Filter::Filter() : directives_{Directive{"", Level::Info}}, max_(Level::Info) {}

// One malformed directive rejects the whole spec, and so does a spec with no directives, such as
// "" or " , ".
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  f.directives_.clear();
  std::size_t pos = 0;
  // The bound includes the end so that "info," gets a last pass with an empty part, which breaks
  // out. After a last part that is not empty, pos is size + 1 and the loop stops by itself.
  while (pos <= spec.size()) {
    auto comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    auto part = text::trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) {
      if (comma == spec.size()) break;
      continue;
    }
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names win over targets: "debug" alone sets the level for every target, while
      // "debug=info" names a target called debug.
      if (auto level = parse_level(part)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    // Only the outer spaces were trimmed, so "net = info" is refused. The first "=" splits, so in
    // "a=b=info" the level would be "b=info", which is refused as well.
    auto target = part.substr(0, eq);
    auto level = parse_level(part.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  // A later directive for the same target replaces an earlier one; then the
  // most specific (longest) target is tried first.
  std::vector<Directive> unique;
  // For "info,net=warn,net=trace" this leaves the empty target at Info and net at Trace; the sort
  // then puts net first. The empty target must come last, because it matches everything and would
  // hide the others.
  for (auto& d : f.directives_) {
    auto same = std::find_if(unique.begin(), unique.end(),
                             [&](const Directive& u) { return u.target == d.target; });
    if (same != unique.end()) {
      same->level = d.level;
    } else {
      unique.push_back(std::move(d));
    }
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  f.directives_ = std::move(unique);
  // The highest level of all directives lets enabled turn down most detailed events without
  // comparing targets. It must be computed from the final list, since a replaced level no longer
  // counts.
  f.max_ = Level::Off;
  for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level > max_) return false;
  for (const auto& d : directives_) {
    // A plain text prefix, not a whole module name: "net" also covers "network". The longest match
    // decides even when it is stricter, so with "trace,net=warn" an Info event for "net::tls" is
    // dropped.
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return false;
}

Config config_from_env() {
  Config c;
  if (auto spec = text::env("ORVANE_LOG")) {
    if (auto f = Filter::parse(*spec)) c.filter = std::move(*f);
  }
  auto no_color = text::env("NO_COLOR");
  c.color = !(no_color && !no_color->empty());
  return c;
}

// A later call replaces the configuration as a whole; the sink and clock stay as they were.
void init(Config config) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.config = std::move(config);
  s.initialised = true;
}

void set_sink(std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
}

void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

// Lets a caller skip preparing costly fields. The lock is released on return, so event tests again
// in case init has run in between.
bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.initialised && s.config.filter.enabled(level, target);
}

std::string format_time_micros(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 microsecond gives secs 0
  // and frac -1, which become -1 and 999999, written as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {

// A field value as written: CR, LF and other control characters escaped, so
// text from outside can never start a line of its own.
void append_value(std::string& line, std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped; the cast
    // keeps UTF-8 text as it is. An escape byte becomes \x1b, so a value cannot bring its own
    // colour codes.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      line.push_back(ch);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      fmt::format_to(std::back_inserter(line), "\\x{:02x}", c);
    }
  }
}

} // namespace

// Only field values are escaped. Target, message and field names are written as given, so text
// from outside belongs in a field value.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string line;
  line.reserve(96 + message.size());
  const auto ts = format_time_micros(time);
  if (color) {
    fmt::format_to(std::back_inserter(line), "{}{}{} {}{}{} {}{}:{} {}", kDim, ts, kReset,
                   level_colour(level), level_text(level), kReset, kDim, target, kReset,
                   message);
    for (const auto& f : fields) {
      fmt::format_to(std::back_inserter(line), " {}{}{}{}={}", kItalic, f.name, kReset, kDim, kReset);
      append_value(line, f.value);
    }
  } else {
    fmt::format_to(std::back_inserter(line), "{} {} {}: {}", ts, level_text(level), target,
                   message);
    for (const auto& f : fields) {
      fmt::format_to(std::back_inserter(line), " {}=", f.name);
      append_value(line, f.value);
    }
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.initialised || !s.config.filter.enabled(level, target)) return;
  // Both hooks run with the mutex held, which keeps lines in order but means a sink or clock must
  // not call event, enabled, init or the setters: the mutex is not recursive.
  const auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
  auto line = format_line(now, level, target, message, fields, s.config.color);
  if (s.sink) {
    s.sink(line);
    return;
  }
  // The sink gets the line without a line feed; here it is added first so that one write carries
  // the whole line. The flush makes it appear at once when output is a pipe or file.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

} // namespace orvane_core::log
