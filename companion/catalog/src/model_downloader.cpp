/*
 * Downloads one catalog model, or its drafter, on a thread of its own and resumes from a
 * ".partial" file beside the final one. start() launches run(), which loops through choose_file(),
 * transfer() and, after a passing failure, retry_or_fail(); once the bytes are in,
 * verify_and_install() checks them and renames the file. Progress and outcomes go through
 * report(), which keeps the status file current and hands the callbacks to deliver(). cancel() and
 * the destructor reach the thread through shared flags and a condition variable, which the thread
 * checks between steps, inside curl's callbacks and during the retry wait.
 */
#include "companion/catalog/src/model_downloader.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/catalog/src/download_status_file.hpp"
#include "companion/catalog/src/file_digest.hpp"
#include "companion/catalog/src/remote_fetch.hpp"
#include "companion/platform/src/http_client.hpp"
#include "core/src/http_client/easy.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

namespace orvane_catalog {

namespace fs = std::filesystem;
using Phase = DownloadProgress::Phase;

// These words are what report() stores as the phase in the status file, so a change here changes
// that file's content.
std::string phase_text(Phase phase) {
  switch (phase) {
    case Phase::starting: return "starting";
    case Phase::downloading: return "downloading";
    case Phase::retrying: return "retrying";
    case Phase::verifying: return "verifying";
    case Phase::installing: return "installing";
    case Phase::done: return "done";
    case Phase::errored: return "errored";
  }
  return "errored";
}

std::string ModelDownloadError::description() const {
  switch (kind) {
    case Kind::networkFailed: return "Download failed: " + text;
    case Kind::unexpectedStatus: return "Server returned HTTP " + std::to_string(status);
    case Kind::sha256Mismatch:
      return "Downloaded file's checksum doesn't match the catalog.\nExpected: " + expected + "\nGot:      " + got;
    case Kind::writeFailed: return "Couldn't write to disk: " + text;
    case Kind::cancelled: return "Cancelled";
  }
  return text;
}

ModelDownloadError ModelDownloadError::networkFailed(std::string text) { return {Kind::networkFailed, std::move(text), 0, {}, {}}; }
ModelDownloadError ModelDownloadError::unexpectedStatus(long status) { return {Kind::unexpectedStatus, {}, status, {}, {}}; }
ModelDownloadError ModelDownloadError::sha256Mismatch(std::string expected, std::string got) {
  return {Kind::sha256Mismatch, {}, 0, std::move(expected), std::move(got)};
}
ModelDownloadError ModelDownloadError::writeFailed(std::string text) { return {Kind::writeFailed, std::move(text), 0, {}, {}}; }
ModelDownloadError ModelDownloadError::cancelled() { return {Kind::cancelled, {}, 0, {}, {}}; }

namespace {

// Statuses that may pass on their own: timeouts, rate limits and server or gateway trouble. Any
// other refusal, such as 404, ends the download at once in run().
bool retryable_status(long status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504: case 522: case 524: return true;
    default: return false;
  }
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

} // namespace

// Exponential backoff with a random extra, so that many clients do not return at the same moment.
// Attempt 2 waits 4 to 5.5 seconds; attempt 5 would be 32 but is capped, giving 30 to 31.5.
orvane_platform::Duration ModelDownloader::default_retry_delay(int attempt) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> extra(0.0, 1.5);
  const double base = std::min(std::pow(2.0, attempt), 30.0);
  return std::chrono::duration_cast<orvane_platform::Duration>(std::chrono::duration<double>(base + extra(random)));
}

ModelDownloader::ModelDownloader(CatalogModel model, bool installAsDrafter, ProgressCallback onProgress,
                                 CompleteCallback onComplete, ModelDownloaderOptions options)
    : model_(std::move(model)),
      installAsDrafter_(installAsDrafter),
      onProgress_(std::move(onProgress)),
      onComplete_(std::move(onComplete)),
      options_(std::move(options)) {
  // Options left unset get the real folder, clock and delay here, so the rest of the class uses
  // them without checking.
  if (options_.models_root.empty()) options_.models_root = orvane_companion::Paths::appSupport() + "/models";
  if (!options_.clock) options_.clock = orvane_platform::steady_clock();
  if (!options_.retry_delay) options_.retry_delay = default_retry_delay;
  lastSampleAt_ = options_.clock->now();
}

ModelDownloader::~ModelDownloader() {
  silenced_ = true;
  cancelled_ = true;
  // Dropped before it finished: the same as a cancel, so no status file is
  // left behind. Dropped after its outcome was reported: the status file
  // that outcome wrote stays, however soon the thread gets to its end.
  if (!completed_.load()) cancel_seen_->store(true);
  wait_cv_.notify_all();
  if (!thread_.joinable()) return;
  // Destroyed from one of its own callbacks (no main executor): the thread
  // is on its way out and touches nothing of ours after the callback.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void ModelDownloader::start() {
  // The thread object stays joinable after run() has ended, so a second start() does nothing, even
  // after a failure; a new try needs a new downloader.
  if (thread_.joinable()) return;
  // What the thread needs after run(): the downloader may be gone by then
  // when a callback destroyed it.
  thread_ = std::thread([this, flag = cancel_seen_, id = model_.id] {
    run();
    // A cancelled download leaves no status file, also when a report raced
    // the owner's removal.
    if (flag->load()) DownloadStatusFile::clear(id);
  });
}

void ModelDownloader::cancel() {
  {
    // The flag is set under the mutex that the retry wait holds while testing it. Otherwise the
    // thread could test the flag, miss the notification and sleep out the whole delay.
    std::lock_guard lock(wait_mutex_);
    cancelled_ = true;
    cancel_seen_->store(true);
  }
  wait_cv_.notify_all();
  // Removes the file at once for the owner; the thread clears it again on its way out, because a
  // report may write it in between.
  DownloadStatusFile::clear(model_.id);
}

// Sets the source, the paths and the expected size, and creates the folder. The drafter is taken
// only when it was asked for and the model has a URL for it; otherwise the main file is. A false
// return has already been reported as an error.
bool ModelDownloader::choose_file() {
  const std::string folder = options_.models_root + "/" + model_.engine + "/" + model_.id;
  if (installAsDrafter_ && model_.mtp && model_.mtp->drafterURL) {
    sourceURL_ = *model_.mtp->drafterURL;
    finalPath_ = folder + "/drafter.gguf";
    // Sizes are unsigned in the catalog but signed here, so a larger value is capped instead of
    // turning negative.
    totalBytes_ = static_cast<std::int64_t>(std::min<std::uint64_t>(model_.mtp->drafterSizeBytes, INT64_MAX));
  } else {
    sourceURL_ = model_.downloadURL;
    finalPath_ = folder + "/model.gguf";
    totalBytes_ = static_cast<std::int64_t>(std::min<std::uint64_t>(model_.downloadSizeBytes, INT64_MAX));
  }
  partialPath_ = finalPath_ + ".partial";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    report(Phase::errored, ModelDownloadError::writeFailed(ec.message()));
    return false;
  }
  return true;
}

// Each pass of the loop is one request. The state is built anew from the partial's size on disk,
// so a retry continues where the last write ended, and so does a later run of the program.
void ModelDownloader::run() {
  for (;;) {
    if (cancelled_) return;
    if (!choose_file()) return;

    struct stat st{};
    std::int64_t offset = 0;
    if (::stat(partialPath_.c_str(), &st) == 0) offset = st.st_size;
    // A partial that already holds the whole file (a crash during the
    // verification) is verified as it is; one larger than the file starts over.
    if (totalBytes_ > 0 && offset == totalBytes_) {
      receivedBytes_ = offset;
      verify_and_install();
      return;
    }
    // Opened without O_TRUNC on purpose, since the bytes already there are what the range request
    // builds on.
    fd_ = ::open(partialPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      report(Phase::errored, ModelDownloadError::writeFailed(errno_text(errno)));
      return;
    }
    if (totalBytes_ > 0 && offset > totalBytes_) {
      if (::ftruncate(fd_, 0) != 0) {
        report(Phase::errored, ModelDownloadError::writeFailed(errno_text(errno)));
        ::close(fd_);
        fd_ = -1;
        return;
      }
      offset = 0;
    }
    ::lseek(fd_, 0, SEEK_END);
    // The range start and the received count must both equal the file's length here: decide()
    // compares against them, and write() adds to the count.
    requestedRangeFrom_ = offset;
    receivedBytes_ = offset;
    report(Phase::starting);

    std::optional<ModelDownloadError> error;
    const Outcome outcome = transfer(error);
    ::close(fd_);
    fd_ = -1;

    // Comes before the outcome is looked at, because a cancel makes curl stop with an error that
    // would otherwise be treated as a network failure.
    if (cancelled_) {
      report(Phase::errored, ModelDownloadError::cancelled());
      return;
    }
    if (outcome == Outcome::restart) {
      // 416 to a range: the partial does not fit the file any more.
      if (::truncate(partialPath_.c_str(), 0) != 0) {
        report(Phase::errored, ModelDownloadError::writeFailed(errno_text(errno)));
        return;
      }
      // This pass does not use up an attempt, yet it cannot repeat for ever: the emptied partial
      // makes the next request start at 0, and a 416 to that counts as a refusal, which ends the
      // run.
      continue;
    }
    if (outcome == Outcome::refused) {
      if (error->kind == ModelDownloadError::Kind::unexpectedStatus && retryable_status(error->status)) {
        if (retry_or_fail(*error)) continue;
        return;
      }
      report(Phase::errored, *error);
      return;
    }
    if (outcome == Outcome::failed) {
      if (retry_or_fail(*error)) continue;
      return;
    }
    // A connection can end early without an error from curl. Stopping at 600 of 1000 bytes goes to
    // a retry that asks for the rest. With an unknown total of 0 this test is skipped.
    if (totalBytes_ > 0 && receivedBytes_ < totalBytes_) {
      if (retry_or_fail(ModelDownloadError::networkFailed("connection closed at " + std::to_string(receivedBytes_) + "/" +
                                                          std::to_string(totalBytes_) + " bytes")))
        continue;
      return;
    }
    verify_and_install();
    return;
  }
}

// State of one request, shared between transfer() and curl's callbacks through a plain pointer. It
// lives on the stack of transfer(), which is enough because perform() does not return before the
// callbacks are over.
struct ModelDownloader::Transfer {
  ModelDownloader* self;
  CURL* curl;
  bool decided = false;
  Outcome outcome = Outcome::completed;
  std::optional<ModelDownloadError> error;

  // Judges the final response once its head is in (redirects followed).
  bool decide() {
    // Set first, so the response is judged once, however many chunks follow.
    decided = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206) {
      if (status == 416 && self->requestedRangeFrom_ > 0) outcome = Outcome::restart;
      else {
        outcome = Outcome::refused;
        error = ModelDownloadError::unexpectedStatus(status);
      }
      return false;
    }
    // A 200 carries the whole file from byte 0. Appending it to the partial would corrupt the
    // result, so the file, its write position and both counters go back to the start.
    if (status == 200 && self->requestedRangeFrom_ >= 1) {
      // The server ignored the range: start the file over.
      if (::ftruncate(self->fd_, 0) != 0 || ::lseek(self->fd_, 0, SEEK_SET) != 0) {
        outcome = Outcome::refused;
        error = ModelDownloadError::writeFailed(errno_text(errno));
        return false;
      }
      self->receivedBytes_ = 0;
      self->requestedRangeFrom_ = 0;
    }
    // The length is trusted as the total only when the body starts at byte 0. For a resumed
    // request it covers just the rest: 600 for a 1000-byte file continued at 400. A response
    // without a length leaves the catalog's size in place.
    if (self->receivedBytes_ == 0) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        self->totalBytes_ = static_cast<std::int64_t>(length);
    }
    return true;
  }

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Returning anything but the chunk's size makes curl abort the transfer, which is how a
    // cancel, a refused response and a disk error all stop it.
    if (t->self->cancelled_) return 0;
    if (!t->decided && !t->decide()) return 0;
    size_t done = 0;
    while (done < n) {
      // write() may take only part of the chunk or be interrupted by a signal, so the loop goes on
      // from the bytes already stored.
      const ssize_t w = ::write(t->self->fd_, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->outcome = Outcome::refused;
        t->error = ModelDownloadError::writeFailed(errno_text(errno));
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    t->self->receivedBytes_ += static_cast<std::int64_t>(n);
    t->self->report(Phase::downloading);
    return n;
  }

  // curl calls this also while no data arrives, so a cancel takes effect on a stalled connection
  // where write() would not run. A nonzero return aborts the transfer.
  static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->self->cancelled_ ? 1 : 0;
  }
};

ModelDownloader::Outcome ModelDownloader::transfer(std::optional<ModelDownloadError>& error) {
  orvane_platform::init_http_client();
  orvane_core::http_client::EasyOptions options;
  options.url = sourceURL_;
  options.connect_timeout = options_.idle_timeout;
  options.stall_timeout = options_.idle_timeout;
  options.redirects = orvane_core::http_client::Redirects::guarded;
  orvane_core::http_client::EasyTransfer easy(options);
  if (!easy) {
    error = ModelDownloadError::networkFailed("cannot create a request");
    return Outcome::failed;
  }
  CURL* curl = easy.handle();
  Transfer t{this, curl};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Without this curl never calls the progress function.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  const std::string range = std::to_string(requestedRangeFrom_) + "-";
  // An open-ended range, such as "400-", asks for all bytes from that offset on. It is left out at
  // 0, so a fresh download is a plain request.
  if (requestedRangeFrom_ > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

  const CURLcode code = easy.perform();
  // Looked at before curl's own code: when a callback stopped the transfer, curl reports only a
  // write error, and the real reason is in t.
  if (t.error || t.outcome == Outcome::restart) {
    error = t.error;
    return t.outcome;
  }
  if (cancelled_) return Outcome::cancelled;
  if (easy.redirect_refusal()) {
    // Asking again would meet the same redirect: the download ends here.
    error = ModelDownloadError::networkFailed(*easy.redirect_refusal());
    return Outcome::refused;
  }
  if (code != CURLE_OK) {
    error = ModelDownloadError::networkFailed(curl_easy_strerror(code));
    return Outcome::failed;
  }
  // A response without a body never reaches write(), so its status is judged here; an empty 404
  // would otherwise pass as a completed download.
  if (!t.decided && !t.decide()) {
    error = t.error;
    return t.outcome;
  }
  return Outcome::completed;
}

// Returns true when run() should ask again, after the wait. On the last attempt it reports the
// error as final and returns false.
bool ModelDownloader::retry_or_fail(const ModelDownloadError& error) {
  // Kept beyond this call so that the status files written during later phases still tell why the
  // download had to retry.
  lastErrorText_ = error.description();
  if (cancelled_ || attempt_ > kMaxAttempts - 1) {
    report(Phase::errored, error);
    return false;
  }
  ++attempt_;
  report(Phase::retrying);
  std::unique_lock lock(wait_mutex_);
  // The predicate makes a cancel end the wait early and guards against spurious wakeups.
  wait_cv_.wait_for(lock, options_.retry_delay(attempt_), [this] { return cancelled_.load(); });
  return !cancelled_;
}

void ModelDownloader::verify_and_install() {
  report(Phase::verifying);
  if (cancelled_) return;
  std::string expected = model_.downloadSHA256;
  if (installAsDrafter_ && model_.mtp) expected.clear();  // drafter files carry no digest
  if (!expected.empty() && expected != std::string(64, '0')) {
    // The cancel flag is passed along because hashing a file of many gigabytes takes a while.
    auto digest = sha256_file(partialPath_, &cancelled_);
    if (!digest) {
      if (digest.error() == DigestFailure::cancelled) return;
      report(Phase::errored, ModelDownloadError::writeFailed("couldn't reopen partial for verification"));
      return;
    }
    if (*digest != expected) {
      std::error_code ec;
      // The bad partial has to go: it has the full size, so the next run would skip the download
      // and fail on the same bytes again.
      fs::remove(partialPath_, ec);
      report(Phase::errored, ModelDownloadError::sha256Mismatch(expected, *digest));
      return;
    }
  }
  // Last look at the flag before the files are touched; a cancel that comes later does not undo
  // the install.
  if (cancelled_) return;
  report(Phase::installing);
  std::error_code ec;
  fs::remove(finalPath_, ec);
  // Both paths are in the same folder, so this is a rename and not a copy, and the final name
  // appears only with the complete content. The call also overwrites ec, so a failed removal
  // matters only if the rename fails too.
  fs::rename(partialPath_, finalPath_, ec);
  if (ec) {
    report(Phase::errored, ModelDownloadError::writeFailed(ec.message()));
    return;
  }
  report(Phase::done);
}

// With a main executor the callbacks run there; without one they run right here on the download
// thread, where they may destroy the downloader.
void ModelDownloader::deliver(std::function<void()> task) {
  if (silenced_) return;
  if (options_.main) options_.main->post(std::move(task));
  else task();
}

void ModelDownloader::report(Phase phase, const std::optional<ModelDownloadError>& error) {
  const auto now = options_.clock->now();
  double rate = 0;
  const double elapsed = std::chrono::duration<double>(now - lastSampleAt_).count();
  // The rate is measured over at least half a second; reports in between carry 0. Receiving
  // 5,000,000 bytes in 0.5 s gives 10,000,000 bytes per second.
  if (elapsed >= 0.5) {
    rate = static_cast<double>(receivedBytes_ - lastSampleBytes_) / elapsed;
    lastSampleAt_ = now;
    lastSampleBytes_ = receivedBytes_;
  }
  // Limits the per-chunk reports to about ten a second, for the callbacks and the status file
  // alike. Changes of phase are never held back.
  if (phase == Phase::downloading && lastUIDispatchAt_ && now - *lastUIDispatchAt_ < std::chrono::milliseconds(100)) return;
  lastUIDispatchAt_ = now;

  const bool cancelled_error = error && error->kind == ModelDownloadError::Kind::cancelled;
  if (silenced_) {
    // The owner is gone: nothing more is written or delivered.
  } else if (phase == Phase::done || (phase == Phase::errored && error && attempt_ >= kMaxAttempts)) {
    // Success and a failure on the last attempt leave no status file. An error that ends the
    // download earlier writes one with the phase "errored".
    DownloadStatusFile::clear(model_.id);
  } else if (!cancelled_error && !(cancelled_ && phase != Phase::errored)) {
    // After a cancel, ordinary phases no longer get here, so they do not bring back the file that
    // cancel() removed.
    DownloadStatusFile record;
    record.id = model_.id;
    record.phase = phase_text(phase);
    record.receivedBytes = receivedBytes_;
    record.totalBytes = totalBytes_;
    record.bytesPerSecond = rate;
    record.attempt = attempt_;
    record.maxAttempts = kMaxAttempts;
    record.source = remote::url_host(model_.downloadURL);
    record.lastError = error ? std::optional<std::string>(error->description()) : lastErrorText_;
    record.updatedAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    DownloadStatusFile::write(record);
  }

  const DownloadProgress progress{receivedBytes_, totalBytes_, rate, phase};
  std::optional<std::expected<std::string, ModelDownloadError>> result;
  // The exchange lets only the first final outcome through, so onComplete is called at most once.
  // The destructor reads the same flag to tell a finished download from a dropped one.
  if (phase == Phase::errored && error && !completed_.exchange(true)) result = std::unexpected(*error);
  if (phase == Phase::done && !completed_.exchange(true)) result = finalPath_;
  auto on_progress = onProgress_;
  auto on_complete = onComplete_;
  // Captures copies and not this, because a posted task may run after the downloader is gone.
  deliver([on_progress, on_complete, progress, result] {
    if (on_progress) on_progress(progress);
    if (result && on_complete) on_complete(*result);
  });
}

} // namespace orvane_catalog
