// Redirects under the shared guard, between a "public" host and local
// services. The program runs in a private network namespace whose loopback
// carries the test addresses (CMakeLists.txt): 203.0.113.10 and
// 198.51.100.20 stand for public hosts, 10.200.0.5 for a private one and
// 169.254.10.10 for a link-local one. No traffic leaves the namespace.
#include "companion/catalog/src/model_downloader.hpp"
#include "companion/catalog/src/remote_fetch.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/files.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace {

using namespace orvane_catalog;
using orvane_test::FileServer;
namespace fs = std::filesystem;

constexpr const char* kPublic = "203.0.113.10";
constexpr const char* kOtherPublic = "198.51.100.20";
// Exact text of the refusal. The plain fetch returns it as it is, and the model downloader puts
// "Download failed: " in front.
constexpr const char* kRefused = "redirect from a public address to a local or private one refused";

// The answer is what a local target would hand out; a test that expects a refusal checks that it
// arrives nowhere.
struct RedirectTest : ::testing::Test {
  orvane_test::TempDir dir;
  const std::string answer = "the answer of a local service";
};

TEST_F(RedirectTest, FromAPublicHostNeverToALocalOrPrivateAddress) {
  FileServer origin(kPublic);
  // Covers a loopback, a private and a link-local target in turn, each with its own server, so the
  // request count at the end of a round belongs to that address.
  for (const char* host : {"127.0.0.1", "10.200.0.5", "169.254.10.10"}) {
    FileServer target(host);
    target.add("/secret", answer);
    origin.add("/file", "");
    // Two steps, because the round makes two requests to the origin: one through download_to_file
    // and one through fetch_document. With a single step the second would get the empty body of
    // /file and no redirect.
    origin.script("/file", {FileServer::Step::redirect(target.url("/secret")), FileServer::Step::redirect(target.url("/secret"))});
    const std::string path = dir / "file";
    const auto downloaded = remote::download_to_file(origin.url("/file"), path, std::chrono::seconds(10));
    ASSERT_FALSE(downloaded) << host;
    EXPECT_EQ(downloaded.error(), kRefused) << host;
    EXPECT_FALSE(fs::exists(path)) << host;
    EXPECT_FALSE(remote::fetch_document(origin.url("/file"), std::nullopt, std::chrono::seconds(10))) << host;
    // Zero requests show that the address is checked before the redirect is followed, not after
    // the answer has come in.
    EXPECT_EQ(target.request_count(), 0u) << host;
  }
}

TEST_F(RedirectTest, PublicToPublicAndLoopbackToLoopbackAreFollowed) {
  FileServer origin(kPublic);
  FileServer other(kOtherPublic);
  other.add("/file", answer);
  origin.add("/file", "");
  origin.script("/file", {FileServer::Step::redirect(other.url("/file"))});
  EXPECT_EQ(remote::fetch_document(origin.url("/file"), std::nullopt, std::chrono::seconds(10)), answer);

  // A loopback origin, as in tests, may redirect on loopback.
  FileServer local("127.0.0.1");
  // A different loopback address from the origin's, so the redirect really changes host and still
  // has to be allowed.
  FileServer local_target("127.0.0.2");
  local_target.add("/file", answer);
  local.add("/file", "");
  local.script("/file", {FileServer::Step::redirect(local_target.url("/file"))});
  const std::string path = dir / "local";
  ASSERT_TRUE(remote::download_to_file(local.url("/file"), path, std::chrono::seconds(10)));
  EXPECT_EQ(orvane_core::files::read_file(path), answer);
}

TEST_F(RedirectTest, AModelDownloadRedirectedToLoopbackEndsAsAFailedTransfer) {
  ::setenv("HOME", dir.path().c_str(), 1);
  FileServer origin(kPublic);
  FileServer local("127.0.0.1");
  local.add("/admin", answer);
  origin.add("/m.gguf", "");
  origin.script("/m.gguf", {FileServer::Step::redirect(local.url("/admin"))});

  CatalogModel m;
  m.id = "redirected";
  m.engine = "llamacpp";
  m.downloadURL = origin.url("/m.gguf");
  // The size matches the local service's answer, so a followed redirect would not be caught as a
  // short transfer. That leaves the redirect rule as what must stop this download.
  m.downloadSizeBytes = answer.size();
  m.downloadSHA256 = "";  // a catalog may leave it empty: nothing would check the answer
  ModelDownloaderOptions options;
  // Without a wait between attempts, an unwanted retry would happen at once and show in the
  // origin's request count.
  options.retry_delay = [](int) { return orvane_platform::Duration::zero(); };
  std::vector<std::expected<std::string, ModelDownloadError>> results;
  std::promise<void> finished;
  // Declared after results and finished, so it is destroyed before them; its completion callback
  // holds both by reference.
  ModelDownloader d(
      m, false, [](const DownloadProgress&) {},
      [&](const std::expected<std::string, ModelDownloadError>& r) {
        results.push_back(r);
        finished.set_value();
      },
      options);
  d.start();
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().description(), std::string("Download failed: ") + kRefused);
  EXPECT_FALSE(fs::exists(dir / ".local/share/orvane/models/llamacpp/redirected/model.gguf"));
  EXPECT_EQ(local.request_count(), 0u);
  EXPECT_EQ(origin.request_count(), 1u);  // the same redirect would come again: no retry
}

} // namespace
