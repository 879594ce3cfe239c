#pragma once
// Structured logging: one text line per event on standard output.
//
//   2025-03-01T09:30:12.345678Z  INFO orvane_standalone: message key=value
//
// Targets are module paths ("orvane_standalone::settings"). The filter comes
// from ORVANE_LOG ("info,orvane_standalone::settings=trace"); colour codes are
// written unless NO_COLOR holds a non-empty value.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane_core::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named value of an event, already in its written form.
struct Field {
  std::string name;
  std::string value;
};

// Display form: texts as they are, numbers in decimal, booleans as true/false.
Field field(std::string_view name, std::string_view value);
inline Field field(std::string_view name, const std::string& value) {
  return field(name, std::string_view(value));
}
inline Field field(std::string_view name, const char* value) {
  return field(name, std::string_view(value));
}
Field field(std::string_view name, bool value);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Field field(std::string_view name, T value) {
  return Field{std::string(name), std::to_string(value)};
}
Field field(std::string_view name, double value);

// Debug form of a list of texts: ["A", "B"].
Field quoted_list(std::string_view name, const std::vector<std::string>& values);

// Parsed ORVANE_LOG directives.
class Filter {
 public:
  // INFO for every target.
  Filter();
  // Parses "level", "target", "target=level", comma-separated. A directive
  // without a level enables every level for its target. When no bare level
  // is given, targets that no directive names are not logged.
  static std::optional<Filter> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;  // most specific (longest target) first
  Level max_ = Level::Info;
};

struct Config {
  Filter filter;
  bool color = true;
};

// Reads ORVANE_LOG and NO_COLOR. A filter that does not parse falls back to
// INFO silently.
Config config_from_env();

// Installs the configuration; before this, nothing is logged.
void init(Config config);

// Test hooks: replace where lines go and where time comes from.
void set_sink(std::function<void(std::string_view line)> sink);
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The line of one event, without the trailing line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug_event(std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

// RFC 3339 UTC with six fractional digits and "Z".
std::string format_time_micros(std::chrono::system_clock::time_point time);

} // namespace orvane_core::log
