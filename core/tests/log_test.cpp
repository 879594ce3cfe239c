/*
 * Checks the logger from a single formatted line up to the delivery of an event. The line tests
 * pass format_line a fixed instant, so whole lines can be compared as text. The filter tests parse
 * a spec and ask whether a level and a target pass, and the configuration test derives filter and
 * colour from environment variables. The last test joins the parts by installing a sink and a
 * clock, calling init and then logging. Sink, clock and variables belong to the whole process, so
 * the tests that set them clear them again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/src/log.hpp"

namespace log = orvane_core::log;
using namespace std::chrono;

namespace {

// The tick of system_clock differs between standard libraries, so the microseconds are cast to it
// explicitly; a coarser tick would not convert by itself.
system_clock::time_point at(std::int64_t micros) {
  return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros)));
}

// 2025-03-01T09:30:12.345678Z
constexpr std::int64_t kSample = 1740821412345678;

} // namespace

TEST(LogLine, LayoutWithoutColour) {
  // Fields follow the message as name=value in the order given. A text value is not quoted, so the
  // space in /tmp/a b stays bare, whereas quoted_list puts quotes around each of its items.
  const auto line = log::format_line(at(kSample), log::Level::Info, "orvane_standalone",
                                     "secrets-from-stdin: env vars populated",
                                     {log::quoted_list("populated", {"ORVANE_MASTER_KEY", "ORVANE_BIND"}),
                                      log::field("path", "/tmp/a b"), log::field("n", 10000)},
                                     false);
  EXPECT_EQ(line,
            "2025-03-01T09:30:12.345678Z  INFO orvane_standalone: secrets-from-stdin: env vars "
            "populated populated=[\"ORVANE_MASTER_KEY\", \"ORVANE_BIND\"] path=/tmp/a b n=10000");
}

TEST(LogLine, LevelsAreRightAlignedToFive) {
  const std::pair<log::Level, std::string> cases[] = {
      {log::Level::Error, "ERROR"}, {log::Level::Warn, " WARN"}, {log::Level::Info, " INFO"},
      {log::Level::Debug, "DEBUG"}, {log::Level::Trace, "TRACE"}};
  for (const auto& [level, text] : cases) {
    auto line = log::format_line(at(0), level, "t", "m", {}, false);
    // The padding is part of the level text, so WARN ends up with two spaces before it. The
    // fraction keeps its six digits even when it is zero.
    EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z " + text + " t: m");
  }
}

TEST(LogLine, ColourCodesWrapTheParts) {
  auto line = log::format_line(at(kSample), log::Level::Warn, "orvane_standalone", "msg",
                               {log::field("error", "boom")}, true);
  // The padding space lies inside the coloured part, so the level is aligned before the colour
  // codes are added; codes counted as width would upset the alignment.
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("msg"), std::string::npos);
  EXPECT_NE(line.find("boom"), std::string::npos);
  EXPECT_EQ(line.find("\x1b["), 0u);
}

// A value from outside (a model name, say) cannot forge a line of its own.
TEST(LogLine, FieldValuesEscapeControlCharacters) {
  for (const bool colour : {false, true}) {
    const auto line = log::format_line(at(0), log::Level::Debug, "t", "m",
                                       {log::field("model", "gpt\r\n1970-01-01T00:00:00Z ERROR t: forged\t\x01\x7f")},
                                       colour);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // Control characters with a short escape use it, and the others are written as a backslash, x
    // and two hex digits, so byte 01 becomes four visible characters.
    EXPECT_NE(line.find("gpt\\r\\n1970-01-01T00:00:00Z ERROR t: forged\\t\\x01\\x7f"), std::string::npos) << line;
  }
}

TEST(LogLine, DebugListEscapes) {
  EXPECT_EQ(log::quoted_list("x", {}).value, "[]");
  EXPECT_EQ(log::quoted_list("x", {"a\"b", "c\\d\n"}).value, "[\"a\\\"b\", \"c\\\\d\\n\"]");
}

// A bare level sets the default, and target=level overrides it for that target and those below it,
// so orvane_standalone=error also governs orvane_standalone::x. A bare target lets even Trace
// through. With no default, a target that matches nothing is off, and of two entries for the same
// target the later one wins.
TEST(LogFilter, Table) {
  struct Case {
    const char* spec;
    log::Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", log::Level::Info, "orvane_standalone", true},
      {"info", log::Level::Debug, "orvane_standalone", false},
      {"warn", log::Level::Info, "orvane_standalone", false},
      {"info,orvane_standalone::settings=trace", log::Level::Trace, "orvane_standalone::settings", true},
      {"info,orvane_standalone::settings=trace", log::Level::Debug, "orvane_standalone", false},
      {"info,orvane_standalone::settings=trace", log::Level::Info, "orvane_standalone", true},
      {"debug,orvane_standalone=error", log::Level::Warn, "orvane_standalone::x", false},
      {"debug,orvane_standalone=error", log::Level::Debug, "orvane_core::audit", true},
      {"orvane_core", log::Level::Trace, "orvane_core::adapters", true},
      {"orvane_core=debug", log::Level::Info, "orvane_standalone", false},
      {"off", log::Level::Error, "orvane_standalone", false},
      {"INFO", log::Level::Info, "x", true},
      {"info,x=debug,x=warn", log::Level::Info, "x", false},
  };
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
}

TEST(LogFilter, RejectsMalformedSpecs) {
  for (const char* spec : {"", "info=", "=debug", "x=loud", "a b", ",,", "x=debug=1"}) {
    EXPECT_FALSE(log::Filter::parse(spec)) << spec;
  }
}

TEST(LogConfig, EnvironmentSelectsFilterAndColour) {
  // An unreadable filter does not fail the configuration: it falls back to info, so Info passes
  // and Debug does not.
  setenv("ORVANE_LOG", "not a filter!", 1);
  setenv("NO_COLOR", "", 1);
  auto c = log::config_from_env();
  EXPECT_TRUE(c.color);  // empty NO_COLOR leaves colour on
  EXPECT_TRUE(c.filter.enabled(log::Level::Info, "any"));
  EXPECT_FALSE(c.filter.enabled(log::Level::Debug, "any"));

  setenv("ORVANE_LOG", "debug", 1);
  setenv("NO_COLOR", "1", 1);
  c = log::config_from_env();
  EXPECT_FALSE(c.color);
  EXPECT_TRUE(c.filter.enabled(log::Level::Debug, "any"));
  unsetenv("ORVANE_LOG");
  unsetenv("NO_COLOR");
}

TEST(LogEvent, GoesToSinkOnlyWhenEnabled) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  log::set_clock([] { return at(kSample); });
  log::init(log::Config{*log::Filter::parse("info"), false});
  log::info("orvane_standalone", "hello", {log::field("k", "v")});
  log::debug_event("orvane_standalone", "hidden");
  // The sink holds a reference to the local vector, so it is removed before ASSERT_EQ, which
  // leaves the test at once on failure.
  log::set_sink(nullptr);
  log::set_clock(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2025-03-01T09:30:12.345678Z  INFO orvane_standalone: hello k=v");
}
