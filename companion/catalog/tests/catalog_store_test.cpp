/*
 * Runs CatalogStore against two local file servers, a temporary folder and a hand-moved clock, to
 * pin which source answers a load and what ends up in the cache file. The tests set up what the
 * servers and the disk hold, call load, then read back the source, the first model id, the cache
 * bytes and the recorded requests. Sources are tried as feed, fallback, cache, bundle, and each
 * document carries its own id so that the winner can be told apart. Further tests fix the feed
 * address taken from the environment, the HTTP date and host helpers, and the names and JSON text
 * of the download status files.
 */
#include "companion/catalog/src/catalog_store.hpp"
#include "companion/catalog/src/download_status_file.hpp"
#include "companion/catalog/src/remote_fetch.hpp"
#include "core/src/files.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace orvane_catalog;
using orvane_test::FileServer;

// Time moves only when a test says so, which lets the memo test cross its sixty seconds without
// waiting.
class ManualClock final : public orvane_platform::Clock {
 public:
  orvane_platform::TimePoint now() const override { return now_; }
  void sleep_for(orvane_platform::Duration d) const override { now_ += d; }
  void advance(orvane_platform::Duration d) { now_ += d; }

 private:
  // Mutable because sleep_for is const in the Clock interface, yet has to move the time on; a
  // sleep returns at once.
  mutable orvane_platform::TimePoint now_{};
};

// The least the parser accepts: a version directly under the root and one model with an id, a
// download URL and a size above 0.
std::string catalog_xml(const std::string& id) {
  return "<?xml version=\"1.0\"?><orvane-models><version>1</version><model id=\"" + id +
         "\"><download><url>https://h/m</url><size-bytes>1</size-bytes></download></model></orvane-models>";
}

// Every test gets fresh servers and an empty folder, so no cache file exists unless the test
// writes one.
struct StoreTest : ::testing::Test {
  orvane_test::TempDir dir;
  FileServer feed;
  FileServer fallback;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // Each call builds a new store without a memo. Tests that want to see the memo keep one store;
  // those that want the servers asked again make another. All of them share the fixture's clock.
  CatalogStore store(std::optional<std::string> bundled = std::nullopt) {
    return CatalogStore(CatalogStoreSettings{feed.url("/catalog.xml"), fallback.url("/catalog.xml"),
                                             dir / "support/models-catalog.xml", std::move(bundled),
                                             std::chrono::milliseconds(5000), clock});
  }
  // Gives "" for no result and for an empty catalog, so a comparison fails with a message instead
  // of reading a model that is not there.
  std::string first_id(const std::optional<CatalogFetchResult>& r) { return r && !r->catalog.models.empty() ? r->catalog.models[0].id : ""; }
};

TEST_F(StoreTest, FeedWinsAndIsCached) {
  feed.add("/catalog.xml", catalog_xml("from-feed"));
  fallback.add("/catalog.xml", catalog_xml("from-fallback"));
  auto s = store();
  auto r = s.load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, CatalogSource::remote);
  EXPECT_EQ(first_id(r), "from-feed");
  // The support folder was not there before, so the load had to create it, and the cached text
  // equals the served bytes.
  EXPECT_EQ(orvane_core::files::read_file(dir / "support/models-catalog.xml"), catalog_xml("from-feed"));
  // No cache file yet on the first request: no conditional header.
  EXPECT_FALSE(feed.requests().at(0).header("if-modified-since"));
}

// A 304 from the feed does not end the search: the fallback is asked too, once, and only then is
// the cache file used.
TEST_F(StoreTest, BothFeeds304GiveTheCache) {
  std::filesystem::create_directories(dir / "support");
  ASSERT_TRUE(orvane_core::files::replace_file(dir / "support/models-catalog.xml", catalog_xml("cached")));
  feed.add("/catalog.xml", catalog_xml("from-feed"));
  fallback.add("/catalog.xml", catalog_xml("from-fallback"));
  feed.not_modified_when_asked("/catalog.xml");
  fallback.not_modified_when_asked("/catalog.xml");
  auto r = store().load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, CatalogSource::cache);
  EXPECT_EQ(first_id(r), "cached");
  const auto since = feed.requests().at(0).header("if-modified-since");
  ASSERT_TRUE(since);
  // The date itself varies from run to run, so only its fixed width of 29 characters and the zone
  // at its end are compared.
  EXPECT_EQ(since->size(), std::string("Tue, 15 Dec 2026 20:57:18 GMT").size());
  EXPECT_EQ(since->substr(since->size() - 4), " GMT");
  EXPECT_EQ(fallback.request_count(), 1u);
}

TEST_F(StoreTest, A200ThatIsNotACatalogLeavesTheCacheAlone) {
  std::filesystem::create_directories(dir / "support");
  ASSERT_TRUE(orvane_core::files::replace_file(dir / "support/models-catalog.xml", catalog_xml("cached")));
  // The end tag lacks its ">", so this body fails already as XML; the next test covers bodies that
  // are well formed.
  feed.add("/catalog.xml", "<html>error page</html");
  fallback.add("/catalog.xml", catalog_xml("from-fallback"));
  auto r = store().load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, CatalogSource::github);
  EXPECT_EQ(orvane_core::files::read_file(dir / "support/models-catalog.xml"), catalog_xml("from-fallback"));

  // The feed still serves the broken page, so now both bodies are unusable. The cache holds what
  // the first load took from the fallback, and that is what comes back.
  fallback.add("/catalog.xml", "not xml");
  auto s = store();
  auto again = s.load();
  EXPECT_EQ(again->source, CatalogSource::cache);
  EXPECT_EQ(first_id(again), "from-fallback");
}

TEST_F(StoreTest, WellFormedXmlThatIsNoCatalogCountsAsAFailedFetch) {
  std::filesystem::create_directories(dir / "support");
  const std::string cache = dir / "support/models-catalog.xml";
  ASSERT_TRUE(orvane_core::files::replace_file(cache, catalog_xml("cached")));
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body parses as XML but misses one condition: the root must be orvane-models, and a
  // version must stand directly below it. A complete model under another root, or a version inside
  // meta, does not make up for that.
  const Case cases[] = {
      {"an HTML error page", "<html><head><title>502</title></head><body><p>Bad gateway</p></body></html>"},
      {"another root with models", "<catalog><version>1</version><model id=\"x\"><download><url>https://h/m</url>"
                                   "<size-bytes>1</size-bytes></download></model></catalog>"},
      {"the root without a version", "<orvane-models><model id=\"x\"><download><url>https://h/m</url>"
                                     "<size-bytes>1</size-bytes></download></model></orvane-models>"},
      {"a version below the root only", "<orvane-models><meta><version>1</version></meta></orvane-models>"},
  };
  for (const auto& c : cases) {
    feed.add("/catalog.xml", c.body);
    fallback.add("/catalog.xml", c.body);
    // A new store each round, so that no memo from the previous case hides the current body.
    auto s = store();
    auto r = s.load();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->source, CatalogSource::cache) << c.name;
    EXPECT_EQ(first_id(r), "cached") << c.name;
    EXPECT_EQ(orvane_core::files::read_file(cache), catalog_xml("cached")) << c.name;
  }
  // An empty catalog that says what it is still counts.
  feed.add("/catalog.xml", "<orvane-models><version>1</version></orvane-models>");
  // The fallback still serves the last bad body, so this result can only come from the feed.
  auto r = store().load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, CatalogSource::remote);
  EXPECT_TRUE(r->catalog.models.empty());
}

TEST_F(StoreTest, OtherStatusesAndTheBundle) {
  // The 500 carries a body that would pass as a catalog, so the test shows that the status alone
  // rules it out.
  feed.script("/catalog.xml", {FileServer::Step::status_only(500, catalog_xml("err"))});
  feed.add("/catalog.xml", catalog_xml("x"));
  feed.script("/catalog.xml", {FileServer::Step::status_only(500, catalog_xml("err"))});
  fallback.script("/catalog.xml", {FileServer::Step::status_only(404)});
  fallback.add("/catalog.xml", catalog_xml("y"));
  fallback.script("/catalog.xml", {FileServer::Step::status_only(404)});
  ASSERT_TRUE(orvane_core::files::replace_file(dir / "bundle.xml", catalog_xml("bundled")));
  auto r = store(dir / "bundle.xml").load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, CatalogSource::bundle);
  // The bundle is read where it lies and is not copied into the cache.
  EXPECT_FALSE(std::filesystem::exists(dir / "support/models-catalog.xml"));
}

TEST_F(StoreTest, MemoForSixtySecondsAndNoneWhenAllFail) {
  auto s = store();
  // The clock does not move before the next load, so that load would still find nothing if the
  // failure had been remembered.
  EXPECT_FALSE(s.load());  // nothing anywhere: no memo
  feed.add("/catalog.xml", catalog_xml("one"));
  auto r = s.load();
  ASSERT_TRUE(r);
  EXPECT_EQ(first_id(r), "one");
  const auto asked = feed.request_count();
  feed.add("/catalog.xml", catalog_xml("two"));
  // At 59 seconds the old answer returns without a request; one second later, at exactly 60, the
  // memo has run out and the feed is read again.
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(first_id(s.load()), "one");
  EXPECT_EQ(feed.request_count(), asked);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(first_id(s.load()), "two");
}

TEST_F(StoreTest, FeedsMustBeHttpsOrLoopback) {
  // Plain http to a host that is not loopback, and a file URL. With no cache file and no bundle
  // either, nothing is left to load from.
  CatalogStore s(CatalogStoreSettings{"http://example.invalid/catalog.xml", "file:///etc/passwd", dir / "c.xml",
                                      std::nullopt, std::chrono::milliseconds(5000), clock});
  EXPECT_FALSE(s.load());
}

// The variable is read on each call. An empty value or one that does not parse as a URL gives the
// built-in address. It is removed at the end so that later tests do not see it.
TEST(CatalogStoreFeed, EnvironmentVariable) {
  ::setenv("ORVANE_CATALOG_URL", "", 1);
  EXPECT_EQ(CatalogStore::feedURL(), ORVANE_MODEL_CATALOG_URL);
  ::setenv("ORVANE_CATALOG_URL", "https://feed.example/catalog.xml", 1);
  EXPECT_EQ(CatalogStore::feedURL(), "https://feed.example/catalog.xml");
  ::setenv("ORVANE_CATALOG_URL", "not a url", 1);
  EXPECT_EQ(CatalogStore::feedURL(), ORVANE_MODEL_CATALOG_URL);
  ::unsetenv("ORVANE_CATALOG_URL");
}

TEST(RemoteFetch, HttpDateAndHost) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / December / 15} + hours{20} + minutes{57} + seconds{18};
  // The sum is a time point in whole seconds; the cast brings it to the system clock's own tick.
  EXPECT_EQ(remote::http_date(time_point_cast<system_clock::duration>(t)), "Tue, 15 Dec 2026 20:57:18 GMT");
  // The port and path are dropped, and text without a host gives an empty string.
  EXPECT_EQ(remote::url_host("https://h.example:8443/x"), "h.example");
  EXPECT_EQ(remote::url_host("nonsense"), "");
}

struct StatusFileTest : ::testing::Test {
  orvane_test::TempDir home;
  // The status folder is found through HOME, so it has to point to the temporary folder before a
  // test body runs.
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
};

TEST_F(StatusFileTest, NamesWriteAndClear) {
  const std::string downloads = home / ".local/share/orvane/downloads/";
  // Letters and digits stay as they are, while ".", "-" and "_" are percent-encoded, although URLs
  // allow them plainly: "a.b" becomes "a%2Eb".
  EXPECT_EQ(DownloadStatusFile::url("abc123"), downloads + "abc123.json");
  EXPECT_EQ(DownloadStatusFile::url("a.b"), downloads + "a%2Eb.json");
  EXPECT_EQ(DownloadStatusFile::url("gemma-4-e2b-it-q4_k_s"), downloads + "gemma%2D4%2De2b%2Dit%2Dq4%5Fk%5Fs.json");
  EXPECT_EQ(DownloadStatusFile::url("lfm2.5-8b-a1b-q4_k_m"), downloads + "lfm2%2E5%2D8b%2Da1b%2Dq4%5Fk%5Fm.json");

  DownloadStatusFile r;
  r.id = "a.b";
  r.phase = "downloading";
  r.receivedBytes = 5;
  r.totalBytes = 10;
  r.source = "h.example";
  r.updatedAt = 1700000000.5;
  DownloadStatusFile::write(r);
  const auto text = orvane_core::files::read_file(downloads + "a%2Eb.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("lastError"), std::string::npos);
  // Compared as a whole string, so key order and number format count: keys are alphabetical, a
  // whole double keeps its ".0", and attempt 0 and maxAttempts 8 are the defaults. An unset
  // lastError is left out, not written as null.
  EXPECT_EQ(*text,
            R"({"attempt":0,"bytesPerSecond":0.0,"id":"a.b","maxAttempts":8,"phase":"downloading","receivedBytes":5,"source":"h.example","totalBytes":10,"updatedAt":1700000000.5})");
  // The temporary name next to the file must be gone once write returns.
  EXPECT_FALSE(std::filesystem::exists(downloads + "a%2Eb.json.tmp"));
  r.lastError = "Server returned HTTP 503";
  // The second write replaces the first under the same name, and the text is then read back
  // through from_json.
  DownloadStatusFile::write(r);
  auto back = DownloadStatusFile::from_json(*orvane_core::files::read_file(downloads + "a%2Eb.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lastError, "Server returned HTTP 503");
  DownloadStatusFile::clear("a.b");
  EXPECT_FALSE(std::filesystem::exists(downloads + "a%2Eb.json"));
  DownloadStatusFile::clear("a.b");  // missing: ignored
}

} // namespace
