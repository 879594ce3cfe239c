// The pure pieces: URL query rule, navigation policies, plain text, numbers,
// presets, the progress view model and the log line.
#include "companion/actions/src/action_url.hpp"
#include "companion/actions/src/companion_log.hpp"
#include "companion/actions/src/download_progress.hpp"
#include "companion/actions/src/inference_presets.hpp"
#include "companion/actions/src/navigation_policy.hpp"
#include "companion/actions/src/number_text.hpp"
#include "companion/actions/src/plain_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane_actions;
using Kind = NavigationVerdict::Kind;
using Phase = orvane_catalog::DownloadProgress::Phase;

TEST(ActionUrl, QueryRule) {
  struct Case {
    std::string url, name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"orvane://install-model?id=qwen3", "id", "qwen3"},
      {"orvane://install-model?id=a&id=b", "id", "a"},               // the first of the name
      {"orvane://set-autostart?model=m&enabled", "enabled", std::nullopt},  // no "=": missing
      {"orvane://set-autostart?enabled&enabled=true", "enabled", std::nullopt},
      {"orvane://x?id=", "id", ""},
      {"orvane://x?q=a+b", "q", "a+b"},                              // "+" is not a blank
      {"orvane://x?q=a%20b%2Bc", "q", "a b+c"},
      {"orvane://x?q=%zz", "q", std::nullopt},                       // broken escape
      {"orvane://x?q=%4", "q", std::nullopt},
      {"orvane://x", "id", std::nullopt},
      {"orvane://x?ID=1", "id", std::nullopt},                       // names compared exactly
      {"orvane://x?a=1&id=2#frag", "id", "2"},
      {"orvane://open-url?url=https%3A%2F%2Fexample.org%2Fa%3Fb%3Dc%26d%3De", "url", "https://example.org/a?b=c&d=e"},
  };
  for (const auto& c : cases) {
    const auto url = parse_action_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->value(c.name), c.expected) << c.url;
  }
  const auto url = parse_action_url("orvane://inference-engine?context=&server=turboquant");
  EXPECT_EQ(url->value_or("context", "64000"), "64000");
  EXPECT_EQ(url->value_or("parallel", "1"), "1");
  EXPECT_EQ(url->value_or("server", "mainline"), "turboquant");
}

TEST(ActionUrl, Parts) {
  auto u = parse_action_url("orvane://Install-Model?id=x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "orvane");
  EXPECT_EQ(u->host, "Install-Model");
  u = parse_action_url("http://user@127.0.0.1:8181/providers?x=1");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 8181);
  EXPECT_EQ(u->path, "/providers");
  u = parse_action_url("about:blank");
  EXPECT_EQ(u->host, "");
  EXPECT_FALSE(parse_action_url("no scheme here"));
  EXPECT_FALSE(parse_action_url("http://h:99999/"));
  EXPECT_EQ(web_origin("http://127.0.0.1:8181/x"), "http://127.0.0.1:8181");
  EXPECT_EQ(web_origin("HTTPS://Example.org/"), "https://example.org:443");
  EXPECT_EQ(web_origin("orvane://x"), std::nullopt);
}

TEST(ConsoleNavigation, Table) {
  const std::string page = "http://127.0.0.1:8181/providers";
  struct Case {
    std::string url;
    bool main_frame;
    std::string source;
    NavigationVerdict expected;
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < kConsoleActionNames.size(); ++i)
    cases.push_back({"orvane://" + std::string(kConsoleActionNames[i]) + "?id=x", true, page,
                     {Kind::run_action, static_cast<ConsoleAction>(i)}});
  const std::vector<Case> others = {
      {"orvane://Install-Model?id=x", true, page, {Kind::drop}},
      {"orvane://unknown-thing", true, page, {Kind::drop}},
      {"ORVANE://install-model?id=x", true, page, {Kind::drop}},
      {"orvane:install-model", true, page, {Kind::drop}},
      {"orvane://install-model?id=x", false, page, {Kind::drop}},                        // a subframe
      {"orvane://install-model?id=x", true, "http://127.0.0.1:9999/", {Kind::drop}},     // another local port
      {"orvane://install-model?id=x", true, "http://localhost:8181/", {Kind::drop}},     // another origin
      {"orvane://install-model?id=x", true, "", {Kind::drop}},                           // no document
      {"orvane://install-model?id=x", true, "http://127.0.0.1:8181@evil.example/", {Kind::drop}},
      {"http://127.0.0.1:8181@evil.example/", true, page, {Kind::open_in_browser}},
      {"http://127.0.0.1:8181/", true, "", {Kind::allow}},
      {"http://127.0.0.1:8181/providers?tab=1", true, page, {Kind::allow}},
      {"http://127.0.0.1:8181/frame", false, page, {Kind::allow}},
      {"about:blank", false, page, {Kind::allow}},
      {"", true, page, {Kind::allow}},
      {"http://127.0.0.1:9999/", true, page, {Kind::open_in_browser}},  // another loopback port
      {"http://localhost:8181/", true, page, {Kind::open_in_browser}},
      {"https://example.org/docs", true, page, {Kind::open_in_browser}},
      {"HTTPS://example.org/docs", false, page, {Kind::open_in_browser}},
      {"ftp://example.org/file", true, page, {Kind::drop}},
      {"file:///etc/passwd", true, page, {Kind::allow}},  // no host: the view's own rules apply
      {"mailto:someone@example.org", true, page, {Kind::allow}},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const auto& c : cases)
    EXPECT_EQ(console_navigation({c.url, c.main_frame, c.source}, 8181), c.expected) << c.url << " from " << c.source;
  // Without a known port no page is the console's.
  EXPECT_EQ(console_navigation({"orvane://install-model?id=x", true, page}, std::nullopt).kind, Kind::drop);
  EXPECT_EQ(console_navigation({"http://127.0.0.1:8181/", true, ""}, std::nullopt).kind, Kind::open_in_browser);
}

TEST(AgentNavigation, Table) {
  EXPECT_EQ(agent_navigation({"http://localhost:4096/session", true, ""}).kind, Kind::allow);
  EXPECT_EQ(agent_navigation({"http://127.0.0.1:4096/", true, ""}).kind, Kind::allow);
  EXPECT_EQ(agent_navigation({"about:blank", true, ""}).kind, Kind::allow);
  EXPECT_EQ(agent_navigation({"", true, ""}).kind, Kind::allow);
  EXPECT_EQ(agent_navigation({"https://opencode.example/", true, ""}).kind, Kind::open_in_browser);
  EXPECT_EQ(agent_navigation({"ftp://elsewhere/x", true, ""}).kind, Kind::drop);
  EXPECT_EQ(agent_navigation({"orvane://install-model?id=x", true, ""}).kind, Kind::drop);
}

TEST(PlainText, ControlCharactersAreEscaped) {
  EXPECT_EQ(plain_text("a\r\nb\tc"), "a\\r\\nb\\tc");
  EXPECT_EQ(plain_text(std::string("x\0y\x1b", 4)), "x\\x00y\\x1b");
  EXPECT_EQ(plain_text("\x7f"), "\\x7f");
  EXPECT_EQ(plain_text("a\xc2\x85" "b"), "a\\u0085b");          // NEL
  EXPECT_EQ(plain_text("a\xe2\x80\xa8" "b"), "a\\u2028b");
  EXPECT_EQ(plain_text("Grüße — “ok” ’"), "Grüße — “ok” ’");  // other text stays
}

TEST(NumberText, Parsing) {
  EXPECT_EQ(parse_unsigned("8282", 65535), 8282u);
  EXPECT_EQ(parse_unsigned("+8282", 65535), 8282u);
  EXPECT_EQ(parse_unsigned("65535", 65535), 65535u);
  EXPECT_EQ(parse_unsigned("65536", 65535), std::nullopt);
  EXPECT_EQ(parse_unsigned("", 65535), std::nullopt);
  EXPECT_EQ(parse_unsigned("+", 65535), std::nullopt);
  EXPECT_EQ(parse_unsigned("12a", 65535), std::nullopt);
  EXPECT_EQ(parse_unsigned("-1", 65535), std::nullopt);
  EXPECT_EQ(parse_unsigned("4294967295", 0xffffffffu), 4294967295u);
  EXPECT_EQ(parse_unsigned("4294967296", 0xffffffffu), std::nullopt);
  EXPECT_EQ(parse_signed("-4096"), -4096);
  EXPECT_EQ(parse_signed("+4096"), 4096);
  EXPECT_EQ(parse_signed("--1"), std::nullopt);
  EXPECT_EQ(parse_signed("x"), std::nullopt);
}

TEST(InferencePresets, WindowsPresetsAndLimits) {
  struct {
    std::uint32_t in, out;
  } windows[] = {{24000, 16000}, {72000, 64000}, {200000, 132000}, {0, 16000}, {32768, 32000}, {90000, 80000}};
  for (auto w : windows) EXPECT_EQ(closestHumanContext(w.in), w.out) << w.in;
  EXPECT_EQ(humanInferencePreset("mainline", "turbo4", "q8_0").name, "Maximum savings");
  EXPECT_EQ(humanInferencePreset("turboquant", "q8_0", "q8_0"),
            (HumanPreset{"Maximum savings", orvane_catalog::InferenceServerVariant::turboquant, "q8_0", "turbo3"}));
  EXPECT_EQ(humanInferencePreset("mainline", "q4_0", "q4_0").name, "Long memory");
  EXPECT_EQ(humanInferencePreset("mainline", "q4_0", "q8_0").name, "Balanced");
  EXPECT_EQ(humanInferencePreset("Turboquant", "Q4_0", "q4_0").name, "Balanced");  // exact, case-sensitive
  struct {
    std::uint32_t e, limit;
  } limits[] = {{8, 32000}, {15, 32000}, {16, 64000}, {23, 64000}, {24, 80000}, {31, 80000}, {32, 132000}};
  for (auto l : limits) EXPECT_EQ(two_request_limit(l.e), l.limit) << l.e;
}

TEST(DownloadProgressView, RenderTable) {
  constexpr std::int64_t MiB = 1048576;
  struct Case {
    std::int64_t received, total;
    Phase phase;
    double rate;
    ProgressView expected;
  };
  const Case cases[] = {
      {0, 0, Phase::starting, 0, {0, false, "Connecting…"}},
      {10 * MiB, 0, Phase::downloading, 2.0 * MiB, {0, false, "10 MB / 0 MB · 2.0 MB/s"}},  // no total: no time left
      {50 * MiB, 100 * MiB, Phase::downloading, 0, {0.5, false, "50 MB / 100 MB"}},
      {50 * MiB, 100 * MiB, Phase::downloading, 0.005 * MiB, {0.5, false, "50 MB / 100 MB"}},
      {40 * MiB, 100 * MiB, Phase::downloading, 2.0 * MiB, {0.4, false, "40 MB / 100 MB · 2.0 MB/s · 30s remaining"}},
      {40 * MiB, 100 * MiB, Phase::downloading, 0.4 * MiB, {0.4, false, "40 MB / 100 MB · 0.4 MB/s · 2 min remaining"}},
      {120, 100, Phase::downloading, 0, {1.0, false, "0 MB / 0 MB"}},  // never above 1
      {1, 2, Phase::retrying, 0, {0.5, false, "Connection lost — retrying…"}},
      {2, 2, Phase::verifying, 0, {1.0, true, "Verifying checksum…"}},
      {2, 2, Phase::installing, 0, {1.0, false, "Installing…"}},
      {2, 2, Phase::done, 0, {1.0, false, "Done."}},
      {1, 2, Phase::errored, 0, {0.5, false, "Failed."}},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.received, c.total, c.phase, c.rate), c.expected) << c.expected.detail;
}

TEST(DownloadProgressView, FormatETA) {
  EXPECT_EQ(formatETA(30), "30s remaining");
  EXPECT_EQ(formatETA(59.4), "59s remaining");
  EXPECT_EQ(formatETA(60), "1 min remaining");
  EXPECT_EQ(formatETA(150), "2 min remaining");
  EXPECT_EQ(formatETA(7260), "121 min remaining");
  EXPECT_EQ(formatETA(0), "0s remaining");
}

TEST(CompanionLog, LineForm) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797369001));
  EXPECT_EQ(companion_log_line(at, "Local model setup started for m"),
            "2026-12-15T21:10:01Z [companion] Local model setup started for m\n");
}

} // namespace
