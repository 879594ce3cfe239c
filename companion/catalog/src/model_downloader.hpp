#pragma once
// Downloads one file of a catalog model (the model file or its drafter) into
// models/<engine>/<id>/, on a thread of its own: resumes a ".partial" file
// with a byte range, retries transient failures with back-off, verifies the
// model file's SHA-256, moves the file into place, and mirrors every report
// into the model's download status file.
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/platform/src/executors.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvane_catalog {

struct DownloadProgress {
  enum class Phase { starting, downloading, retrying, verifying, installing, done, errored };
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;
  double bytesPerSecond = 0;
  Phase phase = Phase::starting;
};
std::string phase_text(DownloadProgress::Phase phase);

struct ModelDownloadError {
  enum class Kind { networkFailed, unexpectedStatus, sha256Mismatch, writeFailed, cancelled };
  Kind kind = Kind::networkFailed;
  std::string text;       // networkFailed, writeFailed
  long status = 0;        // unexpectedStatus
  std::string expected;   // sha256Mismatch
  std::string got;        // sha256Mismatch
  std::string description() const;

  static ModelDownloadError networkFailed(std::string text);
  static ModelDownloadError unexpectedStatus(long status);
  static ModelDownloadError sha256Mismatch(std::string expected, std::string got);
  static ModelDownloadError writeFailed(std::string text);
  static ModelDownloadError cancelled();
};

struct ModelDownloaderOptions {
  // models/ in the data folder when empty.
  std::string models_root;
  // Where onProgress and onComplete run, in report order; on the download's
  // own thread when unset.
  std::shared_ptr<orvane_platform::Executor> main;
  // Rates and report throttling; the steady clock when unset.
  std::shared_ptr<orvane_platform::Clock> clock;
  // The wait before retry number `attempt` (1 to 8); min(2^attempt, 30) s
  // plus up to 1.5 s when unset.
  std::function<orvane_platform::Duration(int attempt)> retry_delay;
  // A transfer with no byte for this long fails (never a total time-out).
  std::chrono::seconds idle_timeout{45};
};

class ModelDownloader {
 public:
  using ProgressCallback = std::function<void(const DownloadProgress&)>;
  // The final file's path, or the error.
  using CompleteCallback = std::function<void(const std::expected<std::string, ModelDownloadError>&)>;

  static constexpr int kMaxAttempts = 8;

  ModelDownloader(CatalogModel model, bool installAsDrafter, ProgressCallback onProgress, CompleteCallback onComplete,
                  ModelDownloaderOptions options = {});
  // Stops the download without any further callback and waits for its thread.
  ~ModelDownloader();
  ModelDownloader(const ModelDownloader&) = delete;
  ModelDownloader& operator=(const ModelDownloader&) = delete;

  // Starts the download on its thread; once per downloader.
  void start();
  // Stops the download and removes the status file. A running transfer ends
  // with `cancelled`; a cancel during a retry's wait or the verification ends
  // it without any further call. The ".partial" file stays for a resume.
  void cancel();

  // The default wait before retry `attempt`.
  static orvane_platform::Duration default_retry_delay(int attempt);

 private:
  struct Transfer;
  enum class Outcome { completed, failed, refused, restart, cancelled };

  void run();
  bool choose_file();
  Outcome transfer(std::optional<ModelDownloadError>& error);
  // True when the caller should try again.
  bool retry_or_fail(const ModelDownloadError& error);
  void verify_and_install();
  void report(DownloadProgress::Phase phase, const std::optional<ModelDownloadError>& error = std::nullopt);
  void deliver(std::function<void()> task);

  CatalogModel model_;
  bool installAsDrafter_;
  ProgressCallback onProgress_;
  CompleteCallback onComplete_;
  ModelDownloaderOptions options_;

  std::string sourceURL_;
  std::string partialPath_;
  std::string finalPath_;
  int fd_ = -1;
  std::int64_t totalBytes_ = 0;
  std::int64_t receivedBytes_ = 0;
  orvane_platform::TimePoint lastSampleAt_;
  std::int64_t lastSampleBytes_ = 0;
  std::optional<std::string> lastErrorText_;
  std::int64_t requestedRangeFrom_ = 0;
  int attempt_ = 0;
  std::optional<orvane_platform::TimePoint> lastUIDispatchAt_;

  std::atomic<bool> cancelled_{false};
  std::shared_ptr<std::atomic<bool>> cancel_seen_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> silenced_{false};
  std::atomic<bool> completed_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::thread thread_;
};

} // namespace orvane_catalog
