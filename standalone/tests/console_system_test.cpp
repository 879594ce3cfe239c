// The console's system routes: chat model list and console chat, the system
// log reader, the host read-outs over a fixture sysfs tree, and the embedded
// console fallback, unit by unit and through the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/src/adapters/adapter.hpp"
#include "db_fixture.hpp"
#include "standalone/src/console/providers/chat.hpp"
#include "standalone/src/console/system/config.hpp"
#include "standalone/src/console/system/power.hpp"
#include "standalone/src/console/system/preferences.hpp"
#include "standalone/src/console/system/system_info.hpp"
#include "standalone/src/console/system/system_log.hpp"
#include "standalone/src/host/host.hpp"
#include "standalone/src/static_frontend.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace console = orvane_standalone::console;
namespace host = orvane_standalone::host;
namespace sf = orvane_standalone::static_frontend;
using Json = nlohmann::json;

// Parent folders are created first, so a fixture path several levels deep needs no setup. Opening
// the file truncates it, so a second call on the same path replaces the text, which the log and
// power tests use to change a fixture midway. Binary mode keeps "\r\n" and stray bytes as given,
// and the temporary stream closes at the end of the statement, before a reader opens the file.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Counts from 1 and ends each line with LF, so numbered("d", 2) is "d1\nd2\n". A line's text gives
// its position in the file, which lets a test read off exactly where a cap cut.
std::string numbered(const std::string& prefix, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// ---- chat model list ------------------------------------------------------

struct ChatListCase {
  const char* name;
  std::vector<std::string> available;
  std::optional<std::string> default_model;
  std::vector<std::string> disabled;
  // Maps a listed model to its upstream id. The last case disables "up2" while the list holds
  // "c2", and "c2" must still disappear, so a disabled entry has to be matched against the
  // upstream id too.
  std::map<std::string, std::string> aliases;
  std::vector<std::pair<std::string, bool>> expected;  // id, isDefault
};

// The default model is listed under the bare backend id and other models as backend, "__", model.
// With models a and b and default b, a becomes "be__a" and b becomes "be". Disabling the default
// removes its bare entry without promoting another model, and a backend that lists no models still
// gets one bare default entry.
TEST(ChatModels, PerBackendCandidates) {
  // In the case of a model named like its backend, "be" keeps the plain id instead of becoming
  // "be__be". The result then holds two entries with one id that differ only in the default flag,
  // so code using this list cannot take the id as unique.
  const std::vector<ChatListCase> cases = {
      {"two models, default b", {"a", "b"}, "b", {}, {}, {{"be__a", false}, {"be", true}}},
      {"default disabled", {"a", "b"}, "b", {"b"}, {}, {{"be__a", false}}},
      {"all disabled", {"a", "b"}, "b", {"a", "b"}, {}, {}},
      {"no models, no default", {}, std::nullopt, {}, {}, {{"be", true}}},
      {"no models, a default", {}, "m", {}, {}, {{"be", true}}},
      {"model named like the backend", {"be", "x"}, "x", {}, {}, {{"be", false}, {"be", true}}},
      {"alias to a disabled upstream id", {"c1", "c2"}, std::nullopt, {"up2"}, {{"c2", "up2"}}, {{"be__c1", false}}},
  };
  for (const auto& c : cases) {
    orvane_standalone::health::AdapterVec adapters = {
        orvane_core::adapters::build_adapter("be", "openai", "http://127.0.0.1:1", std::nullopt)};
    std::map<std::string, orvane_standalone::health::ProviderConfig> configs;
    // The config is filled by position: disabled models, default, aliases, available models.
    // Reordering the fields of that struct would change what these cases mean, and could do so
    // without a compile error where the types agree.
    configs["be"] = {c.disabled, c.default_model, c.aliases, c.available, {}};
    const auto list = console::chat::list_models(adapters, {{"be", true}}, configs);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& m : list) got.emplace_back(m.id, m.is_default);
    // Order is left to the next test, so both sides are sorted here. Pairs compare by id and then
    // by flag with false first, which keeps the two "be" entries of one case in a fixed order.
    std::sort(got.begin(), got.end());
    auto want = c.expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
  // No provider config at all: one bare entry, default.
  orvane_standalone::health::AdapterVec one = {
      orvane_core::adapters::build_adapter("solo", "anthropic", "http://127.0.0.1:1", std::nullopt)};
  // The health map is empty too, and the entry comes out as not healthy: a backend without a
  // health result counts as down, not as up.
  const auto list = console::chat::list_models(one, {}, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "solo");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_FALSE(list[0].is_healthy);
}

// The expected order puts healthy local backends first, then local ones that are down, then
// healthy cloud ones, then cloud ones that are down. Here vllm and llamacpp count as local and
// openai as cloud. Inside a group the provider name decides, then the id.
TEST(ChatModels, FourGroupsThenProviderThenId) {
  using orvane_core::adapters::build_adapter;
  // The input order differs from the expected one on purpose of the check: "zcloud" goes in first
  // and must come out fifth, so a list that merely kept the adapter order would fail.
  orvane_standalone::health::AdapterVec adapters = {
      build_adapter("zcloud", "openai", "http://127.0.0.1:1", std::nullopt),
      build_adapter("acloud-down", "openai", "http://127.0.0.1:1", std::nullopt),
      build_adapter("vv", "vllm", "http://127.0.0.1:1", std::nullopt),
      build_adapter("local-down", "llamacpp", "http://127.0.0.1:1", std::nullopt),
      build_adapter("bcloud", "openai", "http://127.0.0.1:1", std::nullopt),
  };
  std::map<std::string, orvane_standalone::health::ProviderConfig> configs;
  // Two models and no default give "bcloud__z" and "bcloud__a" and no bare "bcloud". They are
  // given as z, a and must come out as a, z.
  configs["bcloud"] = {{}, std::nullopt, {}, {"z", "a"}, {}};
  // "local-down" has no entry at all while "acloud-down" is false. Both must land in the group of
  // their kind that is down.
  const std::map<std::string, bool> health = {{"zcloud", true}, {"vv", true}, {"bcloud", true}, {"acloud-down", false}};
  std::vector<std::string> ids;
  for (const auto& m : console::chat::list_models(adapters, health, configs)) ids.push_back(m.id);
  const std::vector<std::string> want = {"vv", "local-down", "bcloud__a", "bcloud__z", "zcloud", "acloud-down"};
  EXPECT_EQ(ids, want);
}

// ---- system log -----------------------------------------------------------

TEST(SystemLog, Classification) {
  struct Case {
    const char* line;
    const char* level;
  } cases[] = {
      {"x ERROR y", "error"},         {"code error=5", "error"},     {"[Error] bad", "error"},
      {"a Timeout b", "warn"},        {"it warned", "warn"},         {"job failed", "warn"},
      {"x erroneous", "info"},       {"\x1b[31mERROR\x1b[0m x", "info"},
      {"", "info"},                   {"all fine", "info"},          {"WARNING: x", "warn"},
  };
  for (const auto& c : cases) EXPECT_EQ(console::system_log::parse_line(c.line, "s").level, c.level) << c.line;
  // U+3000 is a blank outside ASCII, so trimming has to know Unicode white space. Only the message
  // is trimmed; the raw text keeps each byte of the line.
  const auto l = console::system_log::parse_line("\u3000  padded \t", "Orvane");
  EXPECT_EQ(l.message, "padded");
  EXPECT_EQ(l.raw, "\u3000  padded \t");
  EXPECT_EQ(l.source, "Orvane");
}

// Two limits apply: 120 lines for orvane.log and 100 lines for the inference logs together. The
// files come out in the reverse of their order in the path text, while the lines within one file
// stay oldest first.
TEST(SystemLog, FilesOrderAndCaps) {
  orvane_test::TempDir home;
  const std::string dir = home / "log";

  // A missing folder is no error. The path then names the folder itself, since there are no files
  // to list.
  auto r = console::system_log::read(dir);  // no folder at all
  EXPECT_EQ(r.path, dir);
  EXPECT_TRUE(r.lines.empty());

  // Of 300 lines the last 120 stay, d181 to d300. The two inference logs of 50 lines exactly fill
  // their shared 100, so the total is 220 and orvane.log begins at index 100.
  write(dir + "/orvane.log", numbered("d", 300));
  write(dir + "/inference-a.log", numbered("a", 50));
  write(dir + "/inference-b.log", numbered("b", 50));
  r = console::system_log::read(dir);
  ASSERT_EQ(r.lines.size(), 220u);
  EXPECT_EQ(r.lines.front().raw, "b1");
  EXPECT_EQ(r.lines.front().source, "Inference Server:b");
  EXPECT_EQ(r.lines[50].raw, "a1");
  EXPECT_EQ(r.lines[100].raw, "d181");
  EXPECT_EQ(r.lines.back().raw, "d300");
  EXPECT_EQ(r.path, dir + "/orvane.log, " + dir + "/inference-a.log, " + dir + "/inference-b.log");

  // Now each inference log alone exceeds the shared 100 lines. The first by name takes the whole
  // allowance with a21 to a120, and nothing of b or c is left, so the total stays at 220.
  write(dir + "/inference-a.log", numbered("a", 120));
  write(dir + "/inference-b.log", numbered("b", 120));
  write(dir + "/inference-c.log", numbered("c", 120));
  r = console::system_log::read(dir);
  ASSERT_EQ(r.lines.size(), 220u);
  EXPECT_EQ(r.lines.front().raw, "a21");  // the last 100 of the file that sorts first
  EXPECT_EQ(r.lines[99].raw, "a120");
  EXPECT_EQ(r.lines[100].raw, "d181");
}

// A link in the log folder is listed but never read: it could lead to any
// file this user may read.
TEST(SystemLog, SymbolicLinksAreNotFollowed) {
  orvane_test::TempDir home;
  const std::string dir = home / "log";
  write(home / "secret.txt", "sk-secret-line\n");
  write(dir + "/inference-a.log", "plain line\n");
  // Both kinds of log name are tried as links, since orvane.log and the inference logs could be
  // handled by different code. The one regular file between them shows that a skipped link does
  // not stop the rest of the folder from being read.
  std::filesystem::create_symlink(home / "secret.txt", dir + "/orvane.log");
  std::filesystem::create_symlink(home / "secret.txt", dir + "/inference-b.log");
  const auto r = console::system_log::read(dir);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines.front().raw, "plain line");
  EXPECT_EQ(r.path, dir + "/orvane.log, " + dir + "/inference-a.log, " + dir + "/inference-b.log");
}

TEST(SystemLog, LineEndingsLabelsAndBadBytes) {
  orvane_test::TempDir home;
  const std::string dir = home / "log";
  write(dir + "/orvane.log", "one\r\n\r\ntwo\r\n");
  // With nothing between "inference-" and ".log" the label part is empty, and the source becomes
  // "Inference Server:" with nothing after the colon.
  write(dir + "/inference-.log", "x\n");
  // The byte 0xff cannot occur in UTF-8. It stands in the last line, and the valid "ok" before it
  // is lost as well, so the whole file adds nothing to the result.
  write(dir + "/inference-bad.log", "ok\n\xff\n");
  const auto r = console::system_log::read(dir);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : r.lines) got.emplace_back(l.source, l.raw);
  // CR goes together with its LF, and the blank line between "one" and "two" is kept as an empty
  // entry, because dropping it would change what a reader sees of the log.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Inference Server:", "x"}, {"Orvane", "one"}, {"Orvane", ""}, {"Orvane", "two"}};
  EXPECT_EQ(got, want);
  EXPECT_NE(r.path.find("inference-bad.log"), std::string::npos);  // listed, though it gave no lines

  // Lines are taken from the end: a final line without LF keeps its CR; a
  // lone LF is one empty line.
  const struct {
    const char* text;
    std::vector<std::string> raw;  // oldest first
  } endings[] = {
      {"a\nb\r", {"a", "b\r"}}, {"\n", {""}}, {"a\n\nb", {"a", "", "b"}}, {"\r\n\r\n", {"", ""}}, {"", {}},
  };
  for (const auto& e : endings) {
    // A new folder for each case keeps the log of the previous case out of the result.
    orvane_test::TempDir other;
    write(other / "log/orvane.log", e.text);
    std::vector<std::string> raw;
    for (const auto& l : console::system_log::read(other / "log").lines) raw.push_back(l.raw);
    EXPECT_EQ(raw, e.raw) << e.text;
  }
}

TEST(SystemLog, ReadsOnlyTheEndOfALargeFile) {
  orvane_test::TempDir home;
  const std::string dir = home / "log";
  // An invalid byte early in a file larger than the window does not hide the
  // lines at its end, and the cut line at the window's start is dropped.
  std::string text = "\xff\n";
  // Each filler line is 101 bytes with its LF. The loop stops once the text is at least 4096 bytes
  // longer than the read window, so the window's start lies well past the invalid first line.
  const std::string filler(100, 'x');
  while (text.size() < console::system_log::kReadWindow + 4096) text += filler + "\n";
  text += "last line\n";
  write(dir + "/orvane.log", text);
  const auto r = console::system_log::read(dir);
  // A full 120 lines shows that the bad byte at the front did not reject the file. The oldest of
  // them must be a whole filler line, not a fragment of one.
  ASSERT_EQ(r.lines.size(), 120u);
  EXPECT_EQ(r.lines.back().raw, "last line");
  EXPECT_EQ(r.lines.front().raw, filler);
}

// ---- host read-outs -------------------------------------------------------

TEST(HostFacts, SysfsFixtures) {
  orvane_test::TempDir sys;
  // The root of the tree is a parameter, so the test can replace /sys with a folder. An empty tree
  // must give facts without values, not an error.
  auto facts = host::read_power_facts(sys.path());  // nothing at all
  // These facts are optionals, so EXPECT_FALSE asserts that the value is absent. Further down,
  // EXPECT_EQ with false asserts the opposite: the value was read, and it is false.
  EXPECT_FALSE(facts.low_power_mode);
  EXPECT_FALSE(facts.power_source);
  EXPECT_FALSE(facts.external_connected);
  EXPECT_FALSE(facts.battery_percent);
  auto state = console::power::verdict(facts);
  EXPECT_EQ(state.mode, "unknown");
  EXPECT_EQ(state.detail, "Low Power Mode could not be read");

  // The fixture follows the Linux layout: one folder per supply, where "type" tells the adapter
  // from the battery, "online" belongs to the adapter, and "status" and "capacity" to the battery.
  // Each value ends in LF as sysfs writes it, so the reader has to strip it.
  write(sys / "firmware/acpi/platform_profile", "low-power\n");
  write(sys / "class/power_supply/AC/type", "Mains\n");
  write(sys / "class/power_supply/AC/online", "1\n");
  write(sys / "class/power_supply/BAT0/type", "Battery\n");
  write(sys / "class/power_supply/BAT0/status", "Charging\n");
  write(sys / "class/power_supply/BAT0/capacity", "57\n");
  facts = host::read_power_facts(sys.path());
  EXPECT_EQ(facts.low_power_mode, true);
  EXPECT_EQ(facts.power_source, "AC Power");
  EXPECT_EQ(facts.external_connected, true);
  EXPECT_EQ(facts.battery_percent, 57);

  // Only three files change. The capacity of 57 stays from the first round, which is why the
  // detail text below still ends in 57%.
  write(sys / "firmware/acpi/platform_profile", "balanced\n");
  write(sys / "class/power_supply/AC/online", "0\n");
  write(sys / "class/power_supply/BAT0/status", "Discharging\n");
  facts = host::read_power_facts(sys.path());
  EXPECT_EQ(facts.low_power_mode, false);
  EXPECT_EQ(facts.power_source, "Battery Power");
  EXPECT_EQ(facts.external_connected, false);
  state = console::power::verdict(facts);
  EXPECT_EQ(state.mode, "throttled");
  EXPECT_EQ(state.summary, "On battery");
  EXPECT_EQ(state.detail,
            "Low Power Mode is off. Power source: Battery Power. AC adapter not connected. Battery: 57%");
}

// Low Power Mode that is on decides first, whatever the supply. After that a named source counts,
// compared without regard to case, and the adapter flag only fills in for a missing name. An
// unread Low Power Mode rules out "full_power" but not "throttled": on battery the answer is
// certain anyway. An unfamiliar source such as "UPS Power" stays "unknown".
TEST(PowerVerdict, Table) {
  struct Case {
    std::optional<bool> lpm;
    std::optional<std::string> source;
    std::optional<bool> external;
    const char* mode;
    const char* summary;
  } cases[] = {
      {true, "Battery Power", false, "throttled", "Low Power Mode"},
      {true, std::nullopt, std::nullopt, "throttled", "Low Power Mode"},
      {false, "AC Power", std::nullopt, "full_power", "Full power"},
      {false, "ac POWER", false, "full_power", "Full power"},  // the named source wins over the adapter
      {false, std::nullopt, true, "full_power", "Full power"},
      {false, "battery power", true, "throttled", "On battery"},
      {std::nullopt, std::nullopt, false, "throttled", "On battery"},
      {false, std::nullopt, std::nullopt, "unknown", "Power state unknown"},
      {std::nullopt, "AC Power", true, "unknown", "Power state unknown"},
      {false, "UPS Power", std::nullopt, "unknown", "Power state unknown"},
  };
  for (const auto& c : cases) {
    const auto s = console::power::verdict({c.lpm, c.source, c.external, std::nullopt});
    EXPECT_EQ(s.mode, c.mode) << s.detail;
    EXPECT_EQ(s.summary, c.summary) << s.detail;
  }
  const auto s = console::power::verdict({false, "AC Power", true, 100});
  EXPECT_EQ(s.detail, "Low Power Mode is off. Power source: AC Power. AC adapter connected. Battery: 100%");
  // The JSON is compared as text, so member order counts as well as the values. The detail is
  // spliced in from the same state because the line above has already pinned its wording.
  EXPECT_EQ(console::power::to_json(s),
            R"({"mode":"full_power","lowPowerMode":false,"powerSource":"AC Power","externalConnected":true,)"
            R"("batteryPercent":100,"summary":"Full power","detail":")" + s.detail + "\"}");
}

TEST(HostReadouts, MemoryPortsAndPreferences) {
  // The unit is 2^30 bytes: 17179869184 / 2^30 = 16. The pair below marks the rounding edge, where
  // 1.5 units give 2 and one byte less gives 1.
  EXPECT_EQ(console::system_info::whole_gigabytes(17179869184ull), 16u);
  EXPECT_EQ(console::system_info::whole_gigabytes(25769803776ull), 24u);
  EXPECT_EQ(console::system_info::whole_gigabytes((1ull << 30) + (1ull << 29)), 2u);  // half rounds up
  EXPECT_EQ(console::system_info::whole_gigabytes((1ull << 30) + (1ull << 29) - 1), 1u);
  EXPECT_EQ(console::system_info::whole_gigabytes(0), 0u);
  // This reads the machine the test runs on, so any amount above zero has to do.
  EXPECT_GT(console::system_info::detect_ram_bytes(), 0u);

  using console::config::port_from;
  using O = std::optional<std::string>;
  // The first argument is a bind address and the second a plain port used when the first gives
  // none; 8181 is the last resort. A bare "9100" counts as a port, and one leading "+" is
  // accepted, as in "[::1]:+8300". 70000 exceeds the 16-bit range, and "-1" and "++1" are no
  // ports, so the search moves on each time.
  EXPECT_EQ(port_from(O("0.0.0.0:9000"), O("8200")), 9000);
  EXPECT_EQ(port_from(O("0.0.0.0"), O("8200")), 8200);
  EXPECT_EQ(port_from(std::nullopt, std::nullopt), 8181);
  EXPECT_EQ(port_from(O("[::1]:+8300"), std::nullopt), 8300);
  EXPECT_EQ(port_from(O("1.2.3.4:70000"), O("x")), 8181);
  EXPECT_EQ(port_from(O("9100"), std::nullopt), 9100);
  EXPECT_EQ(port_from(O("h:-1"), O("++1")), 8181);

  using console::preferences::start_on_launch;
  EXPECT_EQ(start_on_launch(R"({"startOnLaunchByModel":{"a":true,"b":false},"port":1})"),
            (std::map<std::string, bool>{{"a", true}, {"b", false}}));
  // One value that is not a boolean empties the whole map: "a" is valid in the first text and
  // still lost. Wrong types, a missing member and text that is no JSON at all give the same empty
  // map instead of an exception.
  for (const char* text : {R"({"startOnLaunchByModel":{"a":true,"b":"yes"}})", R"({"startOnLaunchByModel":null})",
                           R"({"startOnLaunchByModel":[true]})", "{}", "not json", ""}) {
    EXPECT_TRUE(start_on_launch(text).empty()) << text;
  }
}

// ---- the embedded console -------------------------------------------------

TEST(StaticFrontend, LookupTable) {
  // Names carry no leading slash and stand in byte order, the order in which the generator writes
  // them in the EmbedTree test. The empty .gitkeep shows that an entry without content still
  // counts as found.
  const orvane_core::EmbeddedFile files[] = {
      {".gitkeep", {}},
      {"404.html", "<404>"},
      {"_next/static/css/app.css", "css"},
      {"_next/static/x/y.js", "js"},
      {"agent.html", "<agent>"},
      {"agent.txt", "agent data"},
      {"docs/index.html", "<docs>"},
      {"index.html", "<index>"},
  };
  const sf::Tree tree(files);
  // "/agent" finds agent.html, but "/agent/" asks for a folder index that does not exist and falls
  // back to the entry page, while "/docs/" has one. Unknown pages such as "/settings" get the
  // entry page with 200, and a missing favicon.ico gets a bare 404. "/apis" shows that the API
  // prefix must end at a slash or at the end of the path.
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* type;  // "" for none
  } cases[] = {
      {"/", 200, "<index>", "text/html"},
      {"", 200, "<index>", "text/html"},
      {"//agent", 200, "<agent>", "text/html"},
      {"/agent", 200, "<agent>", "text/html"},
      {"/agent/", 200, "<index>", "text/html"},
      {"/agent.txt?x=1", 200, "agent data", "text/plain"},
      {"/_next/static/css/app.css", 200, "css", "text/css"},
      {"/_next/static/x/y.js", 200, "js", "text/javascript"},
      {"/docs/", 200, "<docs>", "text/html"},
      {"/favicon.ico", 404, "", ""},
      {"/_next", 200, "<index>", "text/html"},
      {"/apis", 200, "<index>", "text/html"},
      {"/.gitkeep", 200, "", "application/octet-stream"},
      {"/settings?tab=1", 200, "<index>", "text/html"},
      {"/%61gent", 200, "<index>", "text/html"},  // never percent-decoded
  };
  for (const auto& c : cases) {
    const auto r = sf::serve_embedded(tree, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body_view(), c.body) << c.target;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), c.type) << c.target;
    // Files are borrowed from the table, never copied into the response.
    if (c.status == 200) {
      const auto* f = sf::find(tree, "index.html");
      EXPECT_TRUE(r.static_body.has_value()) << c.target;
      EXPECT_TRUE(r.body.empty()) << c.target;
      if (r.body_view() == "<index>") {
        EXPECT_EQ(r.body_view().data(), f->data.data()) << c.target;
      }
    }
  }
  // 31536000 seconds are 365 days, granted to files below "_next/static/". The entry page must be
  // fetched anew each time, or a browser could keep a page that names assets of an older build.
  EXPECT_EQ(sf::serve_embedded(tree, "/_next/static/css/app.css").headers.get("cache-control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(sf::serve_embedded(tree, "/").headers.get("cache-control"), "no-cache, no-store, must-revalidate");
  // Without the trailing slash this is not a path below the static folder, so the long lifetime
  // must not apply.
  EXPECT_EQ(sf::cache_control("_next/static"), "no-cache, no-store, must-revalidate");
  // The extension is compared without regard to case and taken from the last path part: the dot in
  // "dir.d" does not count. An extension that is not ASCII falls back to the generic type.
  EXPECT_EQ(sf::content_type("A.PNG"), "image/png");
  EXPECT_EQ(sf::content_type("dir.d/README"), "application/octet-stream");
  EXPECT_EQ(sf::content_type("x.\xff"), "application/octet-stream");
  EXPECT_EQ(sf::find(tree, "docs"), nullptr);  // a folder is never an entry

  // No index.html: a bare 404 where the entry page would be served.
  const orvane_core::EmbeddedFile bare[] = {{"a.css", "x"}};
  EXPECT_EQ(sf::serve_embedded(sf::Tree(bare), "/").status, 404);
  EXPECT_EQ(sf::serve_embedded(sf::Tree(bare), "/page").status, 404);
}

TEST(StaticFrontend, JsonNotFoundForApiPaths) {
  const orvane_core::EmbeddedFile files[] = {{"index.html", "<index>"}};
  const sf::Tree tree(files);
  const std::string tail =
      ". Check the path — note that Anthropic clients append /v1/messages to ANTHROPIC_BASE_URL, so the base must "
      "NOT already end in /v1.";
  // The bare prefixes "v1" and "api" count as API paths too, not just what lies below them. The
  // query "?q=1" is part of each request but must be missing from the message.
  for (const char* p : {"v1", "api", "api/keys/abc/quota", "v1/v1/messages"}) {
    const auto r = sf::serve_embedded(tree, std::string("/") + p + "?q=1");
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.body_view(), std::string(R"({"error":{"code":404,"message":"No such endpoint: /)") + p + tail +
                          R"(","type":"not_found_error"}})");
  }
  // Quotes, backslashes and bytes that are not UTF-8 cannot break the document.
  for (std::string p : {std::string("api/\"x\\y"), std::string("api/\xff\xfe"), std::string("v1/a\",\"type\":\"x")}) {
    const auto body = sf::not_found_body(p);
    // Parsing throws on broken syntax and on invalid UTF-8, so getting past this line is itself
    // part of the check for the bytes 0xff 0xfe.
    const auto j = Json::parse(body);
    ASSERT_TRUE(j.is_object()) << body;
    EXPECT_EQ(j["error"].size(), 3u) << body;
    EXPECT_EQ(j["error"]["type"], "not_found_error");
  }
}

TEST(EmbedTree, RegularFilesSortedDotfilesAndEmptyFiles) {
  orvane_test::TempDir dir;
  const std::string tree = dir / "tree";
  write(tree + "/b.txt", "bee");
  write(tree + "/.hidden", "");
  // The length of 6 is needed: without it the string would end at the NUL byte and the file would
  // hold just "x".
  write(tree + "/a/z/deep.js", std::string("x\0\"y\\\n", 6));
  write(tree + "/a/b.css", "c");
  fs::create_directories(tree + "/empty-folder");
  const std::string out = dir / "out.cpp";
  // The arguments are the source folder, the file to write, the namespace and the name of the
  // function that returns the table.
  auto r = orvane_test::run_process(ORVANE_EMBED_TREE_BIN, {.args = {tree, out, "ns::inner", "files_fn"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Entries in byte order of their paths; the empty dotfile has no array.
  const auto pos = [&](const std::string& needle) { return text.find(needle); };
  ASSERT_NE(pos("{\n    \".hidden\", {}}"), std::string::npos) << text;
  EXPECT_LT(pos("\".hidden\""), pos("\"a/b.css\""));
  EXPECT_LT(pos("\"a/b.css\""), pos("\"a/z/deep.js\""));
  EXPECT_LT(pos("\"a/z/deep.js\""), pos("\"b.txt\""));
  EXPECT_EQ(pos("empty-folder"), std::string::npos);
  // Three-digit octal escapes: quote is 34 = \042, backslash 92 = \134, LF 10 = \012. C++ reads at
  // most three octal digits, so a following character such as "y", or even a digit, cannot be
  // drawn into the escape.
  EXPECT_NE(pos("\"x\\000\\042y\\134\\012\""), std::string::npos) << text;  // every odd byte escaped
  EXPECT_NE(pos("namespace ns::inner {"), std::string::npos);
  EXPECT_NE(pos("files_fn()"), std::string::npos);

  // The gateway's own table holds the console's dotfile, empty.
  const auto* keep = sf::find(sf::frontend(), ".gitkeep");
  ASSERT_NE(keep, nullptr);
  EXPECT_TRUE(keep->data.empty());
}

// ---- through the real binary ----------------------------------------------

class ConsoleSystemBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is picked before the process starts, because both its environment and the base URL
    // need the number.
    port_ = orvane_test::free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    orvane_test::ProcessOptions o;
    o.args = {"serve"};
    o.env = {{"ORVANE_DB_PATH", dir_ / "o.db"},
             {"NO_COLOR", "1"},
             {"HOME", dir_.path()},
             {"ORVANE_BIND", "127.0.0.1:" + std::to_string(port_)}};
    gw_.emplace(ORVANE_STANDALONE_BIN, o);
    // Requests may go out only once this line has appeared; earlier, the port might not be
    // listening yet. On failure the output of the process is shown, as it is the best hint at why
    // it did not start.
    ASSERT_TRUE(gw_->wait_for_output("orvane-standalone listening")) << gw_->out() << gw_->err();
  }

  orvane_test::HttpResult get(const std::string& target, const std::string& method = "GET", bool h2 = false) {
    return orvane_test::http(base_ + target, {.method = method, .http2_prior_knowledge = h2});
  }

  // Members are destroyed in reverse order, so the process object goes before the folder that
  // holds its database.
  orvane_test::TempDir dir_;
  int port_ = 0;
  std::string base_;
  std::optional<orvane_test::ChildProcess> gw_;
};

TEST_F(ConsoleSystemBinary, FallbackServesTheEmbeddedTree) {
  // The binary embeds the same tree as this test program: whatever the
  // console holds, the server must answer exactly as the fallback does.
  const auto tree = sf::frontend();
  ASSERT_NE(sf::find(tree, "index.html"), nullptr);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/"},          {"GET", "//agent"},     {"GET", "/agent/"},         {"GET", "/agent.txt?x=1"},
      {"GET", "/favicon.ico"}, {"GET", "/_next"},    {"GET", "/apis"},           {"GET", "/.gitkeep"},
      {"POST", "/agent"},    {"GET", "/api/keys/abc/quota"}, {"GET", "/v1/v1/messages"},
      {"GET", "/api/nothing/%22x"}, {"GET", "/404"},
  };
  // Some of the console's own assets, and its largest file whatever it is.
  const orvane_core::EmbeddedFile* largest = &tree.front();
  for (const auto& f : tree) {
    if (f.data.size() > largest->data.size()) largest = &f;
    // There are 13 fixed cases, so the limit of 20 adds at most 7 assets and keeps the number of
    // requests small whatever the size of the console.
    if (f.name.starts_with("_next/static/") && cases.size() < 20) cases.emplace_back("GET", "/" + std::string(f.name));
  }
  cases.emplace_back("GET", "/" + std::string(largest->name));
  cases.emplace_back("HEAD", "/");
  cases.emplace_back("HEAD", "/" + std::string(largest->name));
  for (bool h2 : {false, true}) {
    for (const auto& [method, target] : cases) {
      SCOPED_TRACE(std::string(h2 ? "h2 " : "h1 ") + method + " " + target);
      // The expected answer is computed in this process from the target alone. The method is not
      // passed, so POST /agent is expected to answer just as GET does.
      const auto want = sf::serve_embedded(tree, target);
      const auto got = get(target, method, h2);
      EXPECT_EQ(got.status, want.status);
      // HEAD must send no body and yet announce the length of the full one, which the
      // content-length check below covers for both methods.
      if (method == "HEAD") {
        EXPECT_EQ(got.body, "");
      } else {
        // Compared with EXPECT_TRUE and reported by size, since a mismatch in the largest asset
        // would otherwise print both bodies in full.
        EXPECT_TRUE(got.body == want.body_view()) << got.body.size() << " bytes against " << want.body_view().size();
      }
      EXPECT_EQ(got.header("content-length"), std::to_string(want.body_view().size()));
      EXPECT_EQ(got.header("content-type").value_or(""), want.headers.get("content-type").value_or(""));
      EXPECT_EQ(got.header("cache-control").value_or(""), want.headers.get("cache-control").value_or(""));
    }
  }
  EXPECT_EQ(get("/api/keys/abc/quota").header("content-type"), "application/json");
  // The console's pages refuse to be framed by another origin.
  for (bool h2 : {false, true}) {
    for (const std::string& target : std::vector<std::string>{"/", "/agent", "/" + std::string(largest->name)}) {
      EXPECT_EQ(get(target, "GET", h2).header("content-security-policy"), "frame-ancestors 'self'")
          << (h2 ? "h2 " : "h1 ") << target;
    }
  }
  EXPECT_NE(get("/v1/v1/messages").body.find("No such endpoint: /v1/v1/messages. Check"), std::string::npos);
  EXPECT_EQ(get("/favicon.ico").status, 404);
  // A registered path with another method is the router's 405, not the fallback.
  EXPECT_EQ(get("/api/system-log", "DELETE").status, 405);
}

TEST_F(ConsoleSystemBinary, ReadoutsFromTheHomeFolder) {
  // The server is already running when these files are written, so the read-outs must take them
  // from disk on request and not from a copy made at startup.
  write(dir_ / ".local/state/orvane/log/orvane.log", "gateway ERROR x\nok\n");
  write(dir_ / ".local/share/orvane/config.json", R"({"startOnLaunchByModel":{"qwen3-8b":true},"port":8181})");

  auto r = get("/api/system-log");
  ASSERT_EQ(r.status, 200);
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["path"], dir_ / ".local/state/orvane/log/orvane.log");
  ASSERT_EQ(j["lines"].size(), 2u);
  // Json here is nlohmann's default type, which sorts members by name. The dump therefore checks
  // names and values but says nothing about the order the server sent.
  EXPECT_EQ(j["lines"][0].dump(), R"({"level":"error","message":"gateway ERROR x","raw":"gateway ERROR x","source":"Orvane"})");

  r = get("/api/companion/preferences");
  EXPECT_EQ(r.body, R"({"startOnLaunchByModel":{"qwen3-8b":true}})");

  r = get("/api/config");
  j = Json::parse(r.body);
  // The config file names 8181, yet the port reported is the one the process was bound to through
  // its environment.
  EXPECT_EQ(j["port"], port_);
  EXPECT_EQ(j["proxyUrl"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(j["localEndpoint"], "http://127.0.0.1:" + std::to_string(port_) + "/v1");
  EXPECT_TRUE(j.contains("networkEndpoint"));

  r = get("/api/system-info");
  j = Json::parse(r.body);
  EXPECT_GT(j["totalRamBytes"].get<std::uint64_t>(), 0u);
  // Index 2 is right after the opening brace and quote, so this asserts that the RAM size is the
  // first member.
  EXPECT_EQ(r.body.find("totalRamBytes"), 2u);

  r = get("/api/power-state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(R"({"mode":)"), 0u);
}

TEST_F(ConsoleSystemBinary, ConsoleChatRunsUnderTheDesktopKey) {
  orvane_test::FakeUpstream up;
  up.on("GET", "/v1/models", orvane_test::Reply::json(200, R"({"data":[{"id":"m1"}]})"));
  up.on("POST", "/v1/chat/completions",
        orvane_test::Reply::json(200, R"({"id":"c1","object":"chat.completion","choices":[],)"
                                      R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"));
  const std::string create = Json{{"name", "cloud"}, {"type", "openai"}, {"base_url", up.url("")}}.dump();
  auto r = orvane_test::http(base_ + "/api/backends",
                             {.method = "POST", .headers = {"Content-Type: application/json"}, .body = create});
  ASSERT_EQ(r.status, 200) << r.body;

  r = orvane_test::http(base_ + "/api/chat/completions",
                        {.method = "POST", .headers = {"Content-Type: text/plain"}, .body = "{}"});
  // The content type is checked before the body is handled as a chat. This request leaves no audit
  // row, which the count of 2 at the end depends on.
  EXPECT_EQ(r.status, 415);

  // "cloud__m1" is the backend name, "__", and the model the fake upstream lists.
  const std::string chat = R"({"model":"cloud__m1","messages":[{"role":"user","content":"hi"}]})";
  r = orvane_test::http(base_ + "/api/chat/completions",
                        {.method = "POST", .headers = {"Content-Type: application/json"}, .body = chat});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["id"], "c1");

  r = orvane_test::http(base_ + "/api/chat/completions",
                        {.method = "POST", .headers = {"Content-Type: application/json"},
                         .body = R"({"model":"nope","messages":[]})"});
  EXPECT_EQ(r.status, 400) << r.body;  // as /v1 answers an unknown model
  EXPECT_NE(r.body.find("Unknown model 'nope'"), std::string::npos) << r.body;

  r = get("/api/chat/models");
  EXPECT_NE(r.body.find(R"("provider":"cloud","providerType":"openai","isLocal":false)"), std::string::npos) << r.body;

  // Both chats are stored under the Desktop chat key.
  auto pool = orvane_test::open_pool(dir_ / "o.db");
  std::string stored;
  // Audit rows may be stored after the answer has gone out, so the count is polled: 1200 rounds of
  // 50 ms. The two rows are the successful chat and the refused unknown model.
  for (int i = 0; i < 1200; ++i) {  // 60 s at most
    stored = orvane_test::scalar(pool, "SELECT COUNT(*) FROM audit_logs WHERE api_key_id = "
                                       "'13956874-6231-0795-0852-463325331635'");
    if (stored == "2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stored, "2");
}

} // namespace
