/*
 * Runs ModelDownloader against a local HTTP server and checks the files, status file and callbacks
 * that result. A test may first leave a partial file on disk or script the server's next answers;
 * it then builds the downloader with make() and lets run() start it and wait for the completion
 * callback to fulfil a promise. The progress callback stores each report beside the status file as
 * it stood at that moment, so one index reads both. Callbacks arrive on the downloader's thread,
 * so tests that count completions destroy the downloader first. The throttle tests replace the
 * clock to make report counts and rates computable.
 */
#include "companion/catalog/src/download_status_file.hpp"
#include "companion/catalog/src/model_downloader.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/files.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

namespace {

using namespace orvane_catalog;
using orvane_test::FileServer;
using Phase = DownloadProgress::Phase;
namespace fs = std::filesystem;

// The letter depends on the position: index 0 gives 'a', 1 gives 'h', and 13 gives (91 + 1) % 26 =
// 14, an 'o'. Bytes resumed at a wrong offset therefore change the text and its digest, which a
// body of one repeated letter would hide.
std::string content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

struct DownloaderTest : ::testing::Test {
  orvane_test::TempDir home;
  FileServer server;
  std::string body = content(100000);
  std::vector<DownloadProgress> reports;
  // Runs parallel to reports: entry i is the status file read during report i, or nullopt if it
  // was absent or did not parse.
  std::vector<std::optional<DownloadStatusFile>> status_at_report;
  std::vector<std::expected<std::string, ModelDownloadError>> results;
  // Good for one completion: a second set_value() or get_future() throws, so a test that downloads
  // twice must assign a new promise in between.
  std::promise<void> finished;
  // Runs inside the progress callback, on the downloader's thread, after the report and the status
  // have been stored. Set it before start().
  std::function<void(const DownloadProgress&)> on_report;
  // The downloader's clock; the steady clock when unset.
  std::shared_ptr<orvane_platform::Clock> clock;

  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    server.add("/m.gguf", body);
  }

  // Size and digest are taken from body at the time of the call, so a test that changes body must
  // do so before calling this. A non-empty sha replaces the computed digest, which is how a
  // mismatch is provoked.
  CatalogModel model(std::string sha = "") {
    CatalogModel m;
    m.id = "test-model.q4";
    m.engine = "llamacpp";
    m.downloadURL = server.url("/m.gguf");
    m.downloadSizeBytes = body.size();
    m.downloadSHA256 = sha.empty() ? orvane_core::crypto::sha256_hex(body) : sha;
    return m;
  }

  std::string dir() const { return home / ".local/share/orvane/models/llamacpp/test-model.q4"; }
  std::string status_path() const { return DownloadStatusFile::url("test-model.q4"); }

  // Retries wait zero time here, so a test with eight of them still ends quickly. The callbacks
  // capture the fixture, which outlives the downloader because tests hold it in a local variable.
  std::unique_ptr<ModelDownloader> make(CatalogModel m, std::chrono::seconds idle = std::chrono::seconds(45)) {
    ModelDownloaderOptions options;
    options.retry_delay = [](int) { return orvane_platform::Duration::zero(); };
    options.idle_timeout = idle;
    options.clock = clock;
    return std::make_unique<ModelDownloader>(
        std::move(m), false,
        [this](const DownloadProgress& p) {
          reports.push_back(p);
          // Reading the file inside the callback pins down an order: the downloader has to write
          // the status before it reports, or the entry would show the previous phase.
          auto text = orvane_core::files::read_file(status_path());
          status_at_report.push_back(text ? DownloadStatusFile::from_json(*text) : std::nullopt);
          if (on_report) on_report(p);
        },
        [this](const std::expected<std::string, ModelDownloadError>& r) {
          results.push_back(r);
          finished.set_value();
        },
        options);
  }

  // Works once per promise. A timeout ends this helper but not the calling test; results.at(0)
  // then throws instead of reading past the end of an empty vector.
  void run(ModelDownloader& d) {
    d.start();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  // Collapses runs of equal phases: starting, downloading, downloading, verifying becomes three
  // entries. A phase that comes back later is listed again, so a retry stays visible.
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& r : reports)
      if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
    return out;
  }
};

TEST_F(DownloaderTest, FreshDownloadVerifiesAndInstalls) {
  auto d = make(model());
  run(*d);
  // Destroying the downloader joins its thread, so a second completion call would already be in
  // results when the size is checked.
  d.reset();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]) << results[0].error().description();
  EXPECT_EQ(*results[0], dir() + "/model.gguf");
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
  EXPECT_FALSE(fs::exists(dir() + "/model.gguf.partial"));
  EXPECT_FALSE(fs::exists(status_path()));
  // (Bytes within 0.1 s of the previous report are not reported.)
  auto seen = phases();
  // How many downloading reports get through depends on real time here, so they are taken out
  // before the exact sequence is compared.
  seen.erase(std::remove(seen.begin(), seen.end(), Phase::downloading), seen.end());
  EXPECT_EQ(seen, (std::vector<Phase>{Phase::starting, Phase::verifying, Phase::installing, Phase::done}));
  // The status file followed the download; its first report has no lastError.
  ASSERT_TRUE(status_at_report[0]);
  EXPECT_EQ(status_at_report[0]->phase, "starting");
  EXPECT_EQ(status_at_report[0]->source, "127.0.0.1");
  EXPECT_FALSE(status_at_report[0]->lastError);
  EXPECT_FALSE(server.requests().at(0).header("range"));
}

TEST_F(DownloaderTest, ResumesAPartialWithARange) {
  fs::create_directories(dir());
  // The partial is a true prefix of the body, so the digest holds only if the remaining 99000
  // bytes are appended right after it.
  ASSERT_TRUE(orvane_core::files::replace_file(dir() + "/model.gguf.partial", body.substr(0, 1000)));
  auto d = make(model());
  run(*d);
  ASSERT_TRUE(results.at(0));
  EXPECT_EQ(server.requests().at(0).header("range"), "bytes=1000-");
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

TEST_F(DownloaderTest, A200ToARangeStartsOver) {
  fs::create_directories(dir());
  // The partial holds 1000 bytes that don't belong to the body. Keeping them in front of the full
  // answer would give 101000 bytes and a wrong digest, so success shows that they were dropped.
  ASSERT_TRUE(orvane_core::files::replace_file(dir() + "/model.gguf.partial", std::string(1000, 'x')));
  server.ignore_ranges(true);
  auto d = make(model());
  run(*d);
  ASSERT_TRUE(results.at(0)) << results[0].error().description();
  // One request is enough: the 200 answer already carries the whole body and is used as it is,
  // without asking again.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

TEST_F(DownloaderTest, A416ToARangeStartsOverFromZero) {
  fs::create_directories(dir());
  ASSERT_TRUE(orvane_core::files::replace_file(dir() + "/model.gguf.partial", std::string(1000, 'x')));
  // A scripted step answers one request; after that the server goes back to the added body. The
  // first request carries the range and gets the 416, and the second must come without one.
  server.script("/m.gguf", {FileServer::Step::status_only(416)});
  auto d = make(model());
  run(*d);
  ASSERT_TRUE(results.at(0)) << results[0].error().description();
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(server.requests()[1].header("range"));
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

TEST_F(DownloaderTest, ACompletePartialGoesStraightToVerification) {
  fs::create_directories(dir());
  // The partial already has the catalog's 100000 bytes, so there is no range left to ask for. The
  // digest is still checked before the file gets its final name.
  ASSERT_TRUE(orvane_core::files::replace_file(dir() + "/model.gguf.partial", body));
  auto d = make(model());
  run(*d);
  ASSERT_TRUE(results.at(0));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

TEST_F(DownloaderTest, ARetryThenSuccess) {
  server.script("/m.gguf", {FileServer::Step::status_only(503, "busy")});
  auto d = make(model());
  run(*d);
  ASSERT_TRUE(results.at(0));
  EXPECT_EQ(server.request_count(), 2u);
  auto it = std::find_if(reports.begin(), reports.end(), [](auto& r) { return r.phase == Phase::retrying; });
  ASSERT_NE(it, reports.end());
  // The iterator's distance from the start is the report's index, which picks the status file
  // written for that same report.
  const auto& status = status_at_report[static_cast<std::size_t>(it - reports.begin())];
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "retrying");
  EXPECT_EQ(status->attempt, 1);
  EXPECT_EQ(status->lastError, "Server returned HTTP 503");
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](auto& r) { return r.phase == Phase::retrying; }), 1);
  EXPECT_FALSE(fs::exists(status_path()));
}

TEST_F(DownloaderTest, EightRetriesThenTheStatusFileGoes) {
  // Nine failures are the first try plus eight retries. One step fewer and the last retry would
  // get the body and succeed.
  std::vector<FileServer::Step> steps(9, FileServer::Step::status_only(502));
  server.script("/m.gguf", steps);
  auto d = make(model());
  run(*d);
  ASSERT_FALSE(results.at(0));
  EXPECT_EQ(results[0].error().description(), "Server returned HTTP 502");
  EXPECT_EQ(server.request_count(), 9u);
  EXPECT_EQ(reports.back().phase, Phase::errored);
  EXPECT_FALSE(fs::exists(status_path()));
}

TEST_F(DownloaderTest, A404EndsAtOnce) {
  server.script("/m.gguf", {FileServer::Step::status_only(404, "nope")});
  auto d = make(model());
  run(*d);
  d.reset();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error().description(), "Server returned HTTP 404");
  EXPECT_EQ(server.request_count(), 1u);
  // Not the last retry: the status file stays, "errored".
  auto status = DownloadStatusFile::from_json(orvane_core::files::read_file(status_path()).value_or(""));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "errored");
  EXPECT_EQ(status->lastError, "Server returned HTTP 404");
}

TEST_F(DownloaderTest, AShortBodyIsRetriedAndResumed) {
  // The server breaks off after 40000 of 100000 bytes. What arrived is kept, so the second request
  // asks from byte 40000 on.
  server.script("/m.gguf", {FileServer::Step::short_body(40000)});
  auto d = make(model());
  run(*d);
  ASSERT_TRUE(results.at(0)) << results[0].error().description();
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].header("range"), "bytes=40000-");
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

TEST_F(DownloaderTest, ABodyEndingEarlyWithoutErrorIsRetried) {
  // No Content-Length: the transfer ends cleanly, short of the catalog's size.
  server.script("/m.gguf", {FileServer::Step::unsized(50000)});
  auto d = make(model());
  run(*d);
  ASSERT_TRUE(results.at(0)) << results[0].error().description();
  auto it = std::find_if(reports.begin(), reports.end(), [](auto& r) { return r.phase == Phase::retrying; });
  ASSERT_NE(it, reports.end());
  // Same index as the retrying report. The entry after it belongs to the next attempt, where
  // lastError still has to be present.
  const auto& status = status_at_report[static_cast<std::size_t>(it - reports.begin())];
  ASSERT_TRUE(status);
  EXPECT_EQ(status->lastError, "Download failed: connection closed at 50000/100000 bytes");
  // Later reports of the same download keep the text.
  EXPECT_EQ(status_at_report[static_cast<std::size_t>(it - reports.begin()) + 1]->lastError, status->lastError);
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=50000-");
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

TEST_F(DownloaderTest, AStallEndsAfterTheIdleTimeOutAndIsRetried) {
  server.script("/m.gguf", {FileServer::Step::stall(1000)});
  // One second replaces the 45 of make(), which would use up most of the 60 seconds run() waits.
  // The 1000 bytes received before the stall are kept and the retry continues after them.
  auto d = make(model(), std::chrono::seconds(1));
  run(*d);
  ASSERT_TRUE(results.at(0)) << results[0].error().description();
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=1000-");
}

TEST_F(DownloaderTest, RedirectsAreFollowed) {
  server.add("/elsewhere", "");
  server.script("/elsewhere", {FileServer::Step::redirect(server.url("/m.gguf"))});
  auto m = model();
  // Only the address changes. The id, size and digest still describe /m.gguf, so the installed
  // path and the checks stay the same.
  m.downloadURL = server.url("/elsewhere");
  auto d = make(m);
  run(*d);
  ASSERT_TRUE(results.at(0)) << results[0].error().description();
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

TEST_F(DownloaderTest, ChecksumMismatchRemovesThePartial) {
  // Has the length of a SHA-256 digest in hex, so the failure comes from comparing values and not
  // from a malformed entry.
  const std::string wrong(64, 'a');
  auto d = make(model(wrong));
  run(*d);
  ASSERT_FALSE(results.at(0));
  EXPECT_EQ(results[0].error().description(), "Downloaded file's checksum doesn't match the catalog.\nExpected: " + wrong +
                                                  "\nGot:      " + orvane_core::crypto::sha256_hex(body));
  // The partial must go as well: it has the full size, so the next download would take it straight
  // to verification and fail again without a request.
  EXPECT_FALSE(fs::exists(dir() + "/model.gguf.partial"));
  EXPECT_FALSE(fs::exists(dir() + "/model.gguf"));
}

TEST_F(DownloaderTest, UpperCaseDigestNeverMatchesAndZerosSkip) {
  std::string upper = orvane_core::crypto::sha256_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto d = make(model(upper));
  run(*d);
  EXPECT_FALSE(results.at(0));

  // The second download shares the fixture, so the stored result and the used promise are replaced
  // first. The failed checksum has removed the partial, so the new downloader starts from an empty
  // directory.
  results.clear();
  finished = {};
  reports.clear();
  server.add("/m.gguf", "unverified");
  auto m = model(std::string(64, '0'));
  // "unverified" is 10 bytes long, while model() filled in the size of body, 100000. With that
  // size the transfer would count as ended early and be retried.
  m.downloadSizeBytes = 10;
  auto e = make(m);
  run(*e);
  ASSERT_TRUE(results.at(0));
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), "unverified");
}

TEST_F(DownloaderTest, CancelDuringTheTransfer) {
  server.script("/m.gguf", {FileServer::Step::stall(5000)});
  auto d = make(model());
  d->start();
  // The stalled transfer has written what it got.
  std::error_code ec;
  // Waits up to 60 seconds (6000 times 10 ms) for the 5000 bytes to reach the disk, so that the
  // cancel hits a running transfer. While the file is missing, file_size() reports through ec and
  // returns a value other than 5000, so the loop goes on.
  for (int i = 0; i < 6000 && fs::file_size(dir() + "/model.gguf.partial", ec) != 5000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d->cancel();
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  d.reset();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().description(), "Cancelled");
  EXPECT_FALSE(fs::exists(status_path()));
  // Unlike a checksum mismatch, a cancel keeps the partial, so a later download can resume from
  // it.
  EXPECT_TRUE(fs::exists(dir() + "/model.gguf.partial"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DownloaderTest, CancelDuringVerificationEndsWithoutACall) {
  auto d = make(model());
  ModelDownloader* raw = d.get();
  // Cancels from inside the progress callback, on the downloader's own thread, so cancel() must
  // not wait for that thread.
  on_report = [raw](const DownloadProgress& p) {
    if (p.phase == Phase::verifying) raw->cancel();
  };
  d->start();
  // run() can't be used here: it waits for the completion callback, and this test expects that
  // none comes. Polling for the verifying report takes its place.
  for (int i = 0; i < 6000 && (reports.empty() || reports.back().phase != Phase::verifying); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d.reset();  // joins the thread
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(reports.back().phase, Phase::verifying);
  EXPECT_FALSE(fs::exists(dir() + "/model.gguf"));
  EXPECT_FALSE(fs::exists(status_path()));
}

TEST_F(DownloaderTest, DrafterGoesToItsOwnFileUnverified) {
  server.add("/d.gguf", "drafter-bytes");
  auto m = model();
  // The 13 is the length of "drafter-bytes". The main model's digest stays set in the same entry
  // and must not be applied to this file.
  m.mtp = CatalogMTP{server.url("/d.gguf"), 13, 0, "draft-mtp", 3, false, false};
  ModelDownloaderOptions options;
  // The second argument selects the drafter instead of the model. No progress callback is given,
  // so the downloader has to cope with an empty one.
  auto dd = std::make_unique<ModelDownloader>(m, true, nullptr,
                                              [this](const std::expected<std::string, ModelDownloadError>& r) {
                                                results.push_back(r);
                                                finished.set_value();
                                              },
                                              options);
  run(*dd);
  ASSERT_TRUE(results.at(0));
  EXPECT_EQ(*results[0], dir() + "/drafter.gguf");
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/drafter.gguf"), "drafter-bytes");
}

TEST_F(DownloaderTest, MayBeDestroyedFromItsOwnCompletion) {
  std::unique_ptr<ModelDownloader> holder;
  std::promise<void> gone;
  holder = std::make_unique<ModelDownloader>(model(), false, nullptr,
                                             [&](const std::expected<std::string, ModelDownloadError>&) {
                                               // This destroys the downloader on its own thread,
                                               // which can't join itself. The lambda still uses its
                                               // captures afterwards, so the running callback has
                                               // to stay alive beyond the object that called it.
                                               holder.reset();
                                               gone.set_value();
                                             });
  holder->start();
  ASSERT_EQ(gone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the detached thread ends
  EXPECT_EQ(orvane_core::files::read_file(dir() + "/model.gguf"), body);
}

// A clock that moves on by a fixed step every time it is read, so each report
// of the downloader sees its own instant, however the body is cut into pieces.
class SteppingClock final : public orvane_platform::Clock {
 public:
  explicit SteppingClock(orvane_platform::Duration step) : step_(step) {}
  // fetch_add returns the count before the increment, so the first read is the epoch itself. With
  // a step of 300 ms the reads give 0, 300 and 600 ms.
  orvane_platform::TimePoint now() const override {
    return orvane_platform::TimePoint{} + step_ * reads_.fetch_add(1);
  }
  // Returns at once and leaves the time alone, so only reads move the clock and their number stays
  // predictable.
  void sleep_for(orvane_platform::Duration) const override {}
  long reads() const { return reads_.load(); }

 private:
  orvane_platform::Duration step_;
  // Mutable because now() is const, and atomic because the downloader's thread reads the clock
  // while the test thread owns it.
  mutable std::atomic<long> reads_{0};
};

struct ThrottleTest : DownloaderTest {
  std::shared_ptr<SteppingClock> stepping;

  // The order matters: model() measures body, and make() copies clock into the options, so both
  // must be set before the downloader is built. Destroying it at the end makes the number of reads
  // final before a test uses it.
  void run_with_step(std::chrono::milliseconds step) {
    // 1 << 20 is 1048576 bytes. libcurl passes on at most 16384 bytes per write by default, which
    // gives the 64 pieces.
    body = content(1 << 20);  // libcurl hands it over in at least 64 pieces
    server.add("/m.gguf", body);
    stepping = std::make_shared<SteppingClock>(step);
    clock = stepping;
    auto d = make(model());
    run(*d);
    d.reset();
    ASSERT_TRUE(results.at(0)) << results[0].error().description();
  }

  // Counts single reports, where phases() would merge neighbours of the same phase.
  long count(Phase phase) const {
    return std::count_if(reports.begin(), reports.end(), [&](auto& r) { return r.phase == phase; });
  }
  // Clock reads by downloading reports: all reads but the construction's and
  // those of starting, verifying, installing and done.
  long downloading_reads() const { return stepping->reads() - 1 - 4; }
};

TEST_F(ThrottleTest, AStoppedClockDeliversNoDownloadingReport) {
  // Every piece arrives within 0.1 s of the starting report: all are dropped,
  // and no 0.5 s rate window ever closes. Other phases are always reported.
  run_with_step(std::chrono::milliseconds(0));
  // Shows that there were reports to drop; without it the zero count below would also hold for a
  // body delivered in one piece.
  EXPECT_GE(downloading_reads(), 64);
  EXPECT_EQ(count(Phase::downloading), 0);
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::starting, Phase::verifying, Phase::installing, Phase::done}));
  for (const auto& r : reports) EXPECT_EQ(r.bytesPerSecond, 0.0);
}

TEST_F(ThrottleTest, OneSecondApartEveryReportCarriesTheRateSinceThePreviousOne) {
  run_with_step(std::chrono::seconds(1));
  EXPECT_EQ(count(Phase::downloading), downloading_reads());
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(stepping->reads() - 1));
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // One second lies between two reports, so the rate equals the bytes added since the last one:
    // 16384 new bytes give exactly 16384.0. Reports that add no bytes, such as the first, must
    // carry 0.
    EXPECT_EQ(reports[i].bytesPerSecond, static_cast<double>(reports[i].receivedBytes - previous)) << i;
    previous = reports[i].receivedBytes;
    // The status file holds what the report said (done removes it).
    if (reports[i].phase == Phase::done) continue;
    ASSERT_TRUE(status_at_report[i]) << i;
    EXPECT_EQ(status_at_report[i]->receivedBytes, reports[i].receivedBytes) << i;
    EXPECT_EQ(status_at_report[i]->bytesPerSecond, reports[i].bytesPerSecond) << i;
  }
  EXPECT_EQ(reports.back().receivedBytes, static_cast<std::int64_t>(body.size()));
}

TEST_F(ThrottleTest, AReportInsideTheRateWindowHasRateZeroNotThePreviousRate) {
  // Reports 0.3 s apart: every one is delivered; the window closes at every
  // second report (0.6 s), whose rate covers both; the others carry 0.
  run_with_step(std::chrono::milliseconds(300));
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(stepping->reads() - 1));
  std::int64_t sampled = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Construction reads 0 s, report 0 comes at 0.3 s and report 1 at 0.6 s, which closes the
    // window. The next window starts there and closes with report 3 at 1.2 s, so the odd indices
    // carry a rate.
    if (i % 2 == 0) {
      EXPECT_EQ(reports[i].bytesPerSecond, 0.0) << i;
    } else {
      const double expected = static_cast<double>(reports[i].receivedBytes - sampled) / 0.6;
      // The tolerance is relative because 0.6 has no exact binary form. When no bytes were added
      // it shrinks to zero and the rate must be exactly 0.
      EXPECT_NEAR(reports[i].bytesPerSecond, expected, expected * 1e-9) << i;
      sampled = reports[i].receivedBytes;
    }
  }
  EXPECT_GT(std::count_if(reports.begin(), reports.end(), [](auto& r) { return r.bytesPerSecond > 0; }), 0);
}

TEST_F(ThrottleTest, DownloadingReportsComeAtMostEveryTenthOfASecond) {
  // 40 ms per report: after a delivered report the next two downloading
  // reports (40 and 80 ms later) are dropped, the third (120 ms) delivered.
  run_with_step(std::chrono::milliseconds(40));
  // Integer division leaves out an unfinished group of three: 64 reads give 21 delivered reports,
  // and the last one stays dropped.
  EXPECT_EQ(count(Phase::downloading), downloading_reads() / 3);
  EXPECT_GE(count(Phase::downloading), 20);
  // Nothing is written for a dropped report: the status file always holds
  // the latest delivered one.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].phase != Phase::downloading) continue;
    ASSERT_TRUE(status_at_report[i]) << i;
    EXPECT_EQ(status_at_report[i]->receivedBytes, reports[i].receivedBytes) << i;
  }
}

TEST_F(ThrottleTest, RetryingIsReportedEvenWithinATenthOfASecond) {
  server.script("/m.gguf", {FileServer::Step::status_only(503, "busy")});
  run_with_step(std::chrono::milliseconds(0));
  // The second starting belongs to the second attempt. downloading_reads() would not fit here,
  // since it allows for four other reports and this run has six.
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::starting, Phase::retrying, Phase::starting, Phase::verifying,
                                          Phase::installing, Phase::done}));
}

TEST(ModelDownloaderDelay, Bounds) {
  for (int attempt = 1; attempt <= 8; ++attempt) {
    // Doubles per attempt up to a cap of 30 seconds: attempt 1 must lie in 2 to 3.5 seconds,
    // attempt 4 in 16 to 17.5, and attempt 5 (32, capped) in 30 to 31.5.
    const double base = std::min(std::pow(2.0, attempt), 30.0);
    const double d = std::chrono::duration<double>(ModelDownloader::default_retry_delay(attempt)).count();
    EXPECT_GE(d, base);
    EXPECT_LE(d, base + 1.5);
  }
}

} // namespace
