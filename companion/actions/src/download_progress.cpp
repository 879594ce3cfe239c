/*
 * Shows one download from its start to a single result and words its progress. startAndShow()
 * builds the window before the downloader, because the progress reports are drawn on it. The
 * callbacks hold only weak pointers, so a report that comes after the owner has let go does
 * nothing. The download's end and the user's Cancel meet in finish(), where a flag lets only the
 * first one through.
 */
#include "companion/actions/src/download_progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvane_actions {

using orvane_catalog::DownloadProgress;
using Phase = DownloadProgress::Phase;

namespace {

constexpr double kMiB = 1048576.0;

std::string printf_text(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

} // namespace

std::string formatETA(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // NaN or a total passed already
  // Seconds are rounded but minutes are cut: 59.7 gives "60s remaining", 119 gives "1 min
  // remaining".
  if (seconds < 60) return printf_text("%.0fs remaining", seconds);
  return std::to_string(static_cast<long long>(seconds / 60)) + " min remaining";
}

ProgressView render(std::int64_t received, std::int64_t total, Phase phase, double rate) {
  ProgressView view;
  // A total of zero or less gives an empty bar instead of a division by zero, and received bytes
  // beyond the total stop at 1.
  view.bar = total < 1 ? 0.0 : std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
  switch (phase) {
    case Phase::starting: view.detail = "Connecting…"; break;
    case Phase::downloading: {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.0f MB / %.0f MB", static_cast<double>(received) / kMiB,
                    static_cast<double>(total) / kMiB);
      view.detail = buf;
      const double mib_per_second = rate / kMiB;
      // The threshold also keeps a zero rate out of the division below. With 100 of 400 MiB
      // received at 10 MiB/s, the line reads "100 MB / 400 MB · 10.0 MB/s · 30s remaining".
      if (mib_per_second > 0.01) {
        view.detail += printf_text(" · %.1f MB/s", mib_per_second);
        if (total > 0) view.detail += " · " + formatETA(static_cast<double>(total - received) / rate);
      }
      break;
    }
    case Phase::retrying: view.detail = "Connection lost — retrying…"; break;
    case Phase::verifying:
      view.indeterminate = true;
      view.detail = "Verifying checksum…";
      break;
    case Phase::installing: view.detail = "Installing…"; break;
    case Phase::done: view.detail = "Done."; break;
    case Phase::errored: view.detail = "Failed."; break;
  }
  return view;
}

DownloadProgressWindow::DownloadProgressWindow(orvane_catalog::CatalogModel model, bool downloadDrafter,
                                               OnFinished onFinished, std::shared_ptr<orvane_ui::WindowFactory> windows,
                                               DownloaderMaker make_downloader)
    : model_(std::move(model)),
      downloadDrafter_(downloadDrafter),
      onFinished_(std::move(onFinished)),
      windows_(std::move(windows)),
      make_downloader_(std::move(make_downloader)) {}

void DownloadProgressWindow::startAndShow() {
  // The object must already be owned by a shared_ptr; otherwise this pointer is empty and no
  // callback reaches it.
  std::weak_ptr<DownloadProgressWindow> weak = weak_from_this();
  window_ = windows_->make_progress_window({"Downloading", 440, 150}, [weak] {
    if (auto self = weak.lock()) self->cancel();
  });
  window_->set_title_text("Downloading " + model_.displayName + "…");
  window_->set_progress(0);
  window_->set_detail_text("Starting…");
  window_->present();
  downloader_ = make_downloader_(
      model_, downloadDrafter_,
      [weak](const DownloadProgress& p) {
        if (auto self = weak.lock()) self->render(p);
      },
      [weak](const DownloadResult& result) {
        if (auto self = weak.lock()) self->finish(result);
      });
  downloader_->start();
}

void DownloadProgressWindow::render(const DownloadProgress& progress) {
  // finish() resets window_, so late reports end here.
  if (!window_) return;
  const ProgressView view =
      orvane_actions::render(progress.receivedBytes, progress.totalBytes, progress.phase, progress.bytesPerSecond);
  window_->set_progress(view.bar);
  // Never passes false: finish() ends the animation.
  if (view.indeterminate) window_->set_indeterminate(true);
  window_->set_detail_text(view.detail);
}

void DownloadProgressWindow::cancel() {
  // The downloader's cancel also removes the model's status file.
  if (downloader_) downloader_->cancel();
  // Has no effect if the downloader's own cancel has already reported a result.
  finish(std::unexpected(orvane_catalog::ModelDownloadError::cancelled()));
}

void DownloadProgressWindow::finish(const DownloadResult& result) {
  if (finishedAlready_) return;
  // Set before the window is closed and the owner is called, so a call that leads back here cannot
  // deliver a second result.
  finishedAlready_ = true;
  if (window_) {
    window_->set_indeterminate(false);
    window_->close();
    window_.reset();
  }
  if (onFinished_) onFinished_(result);
}

} // namespace orvane_actions
