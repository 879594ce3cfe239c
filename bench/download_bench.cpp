// Downloads a large file from the loopback file server through
// ModelDownloader (once straight, once cut at half and resumed) and compares
// transfer and verification rates with curl -o and sha256sum on the same
// file; reports the peak resident memory of this process.
//
//   download_bench [MiB=2048] [folder=/tmp]
#include "companion/catalog/src/model_downloader.hpp"
#include "tests/fixtures/file_server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane_catalog::DownloadProgress;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Gives back what the command wrote to standard output, read in pieces of up to 255 characters;
// standard error is not captured. A pipe that cannot be opened gives an empty string.
std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

struct Timings {
  double transfer = 0;
  double verification = 0;
  bool ok = false;
};

// Runs one download to its end and blocks until the result callback has fulfilled the promise.
// Both callbacks write to locals of this function by reference, so it must not return before that.
// The rates mean something only when ok is true.
Timings download(const orvane_catalog::CatalogModel& model) {
  Timings t;
  Clock::time_point started{}, verifying{};
  std::promise<bool> done;
  orvane_catalog::ModelDownloaderOptions options;
  // No wait between attempts, so the resumed run measures moving data and not the pause after the
  // cut.
  options.retry_delay = [](int) { return orvane_platform::Duration::zero(); };
  orvane_catalog::ModelDownloader d(
      model, false,
      [&](const DownloadProgress& p) {
        // Only the first report of this phase sets the start. If a later attempt reports it again,
        // the earlier time stands and the transfer time covers both halves.
        if (p.phase == DownloadProgress::Phase::starting && started == Clock::time_point{}) started = Clock::now();
        if (p.phase == DownloadProgress::Phase::verifying) {
          verifying = Clock::now();
          t.transfer = std::chrono::duration<double>(verifying - started).count();
        }
      },
      [&](const std::expected<std::string, orvane_catalog::ModelDownloadError>& r) {
        if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().description().c_str());
        done.set_value(r.has_value());
      },
      options);
  d.start();
  t.ok = done.get_future().get();
  // Verification has no end report of its own, so its time runs from the last verifying report
  // until the result has arrived here.
  t.verification = seconds_since(verifying);
  return t;
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 2048;
  const fs::path base = fs::path(argc > 2 ? argv[2] : "/tmp") / ("orvane-download-bench-" + std::to_string(::getpid()));
  // HOME points into the bench's own folder before a downloader exists, so the models land there
  // and the user's own are left alone.
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  const fs::path source = base / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The state must not start at zero, since shifts and xors would keep it there. It carries on
    // from block to block, so the file is not one block repeated, and a run of the same size
    // writes the same bytes.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Rates are in decimal megabytes: 2048 MiB count as about 2147 MB.
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;

  auto t0 = Clock::now();
  // sha256sum prints 64 hexadecimal digits and then the file name; only the digits are kept, as
  // the checksum the downloader is given.
  const std::string digest = run_capture("sha256sum '" + source.string() + "'").substr(0, 64);
  const double sha_s = seconds_since(t0);

  orvane_test::FileServer server;
  server.add_file("/model.gguf", source.string());
  t0 = Clock::now();
  const int curl_rc = std::system(("curl -s -o '" + (base / "curl.out").string() + "' " + server.url("/model.gguf")).c_str());
  const double curl_s = seconds_since(t0);
  fs::remove(base / "curl.out");

  orvane_catalog::CatalogModel model;
  model.id = "bench";
  model.downloadURL = server.url("/model.gguf");
  model.downloadSizeBytes = mib * 1048576;
  model.downloadSHA256 = digest;

  const Timings straight = download(model);
  // The finished model has to go, or the second run would find it in place and have nothing to
  // fetch.
  fs::remove_all(base / "home/.local/share/orvane/models");
  // One scripted answer stops at half the size, 1073741824 bytes for 2048 MiB, and the downloader
  // has to get the rest with a further request.
  server.script("/model.gguf", {orvane_test::FileServer::Step::short_body(mib * 1048576 / 2)});
  const Timings resumed = download(model);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division by 1024 below. RUSAGE_SELF leaves out child
  // processes, so curl and sha256sum do not count.
  std::printf("file: %zu MiB (%.0f MB)\n", mib, mb);
  std::printf("reference: curl -o %.0f MB/s (rc %d), sha256sum %.0f MB/s\n", mb / curl_s, curl_rc, mb / sha_s);
  // The ratios divide the reference time by ours, which equals our rate over theirs: 2.0 s for
  // curl against 2.5 s here prints 0.80.
  std::printf("straight: transfer %.0f MB/s (%.2f of curl), verification %.0f MB/s (%.2f of sha256sum)%s\n",
              mb / straight.transfer, curl_s / straight.transfer, mb / straight.verification, sha_s / straight.verification,
              straight.ok ? "" : " FAILED");
  std::printf("cut at half and resumed: transfer %.0f MB/s (%.2f of curl), verification %.0f MB/s%s\n",
              mb / resumed.transfer, curl_s / resumed.transfer, mb / resumed.verification, resumed.ok ? "" : " FAILED");
  std::printf("peak resident memory: %.1f MB (goal under 64 MB)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(base);
  return straight.ok && resumed.ok ? 0 : 1;
}
