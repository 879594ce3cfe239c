#pragma once
// The download progress window: one model download shown with a bar, a
// detail line and Cancel; its result goes to the owner exactly once, whether
// the download ends or the user cancels.
#include "companion/catalog/src/model_downloader.hpp"
#include "companion/ui/src/web_window.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orvane_actions {

using DownloadResult = std::expected<std::string, orvane_catalog::ModelDownloadError>;

// What one progress report shows.
struct ProgressView {
  double bar = 0;              // 0 to 1
  bool indeterminate = false;  // verifying: the bar animates from here on
  std::string detail;
  bool operator==(const ProgressView&) const = default;
};

// `rate` in bytes per second.
ProgressView render(std::int64_t received, std::int64_t total, orvane_catalog::DownloadProgress::Phase phase,
                    double rate);
// "30s remaining", "2 min remaining".
std::string formatETA(double seconds);

// Starts a downloader whose callbacks run on the main loop.
using DownloaderMaker = std::function<std::unique_ptr<orvane_catalog::ModelDownloader>(
    const orvane_catalog::CatalogModel& model, bool drafter, orvane_catalog::ModelDownloader::ProgressCallback,
    orvane_catalog::ModelDownloader::CompleteCallback)>;

class DownloadProgressWindow : public std::enable_shared_from_this<DownloadProgressWindow> {
 public:
  using OnFinished = std::function<void(const DownloadResult&)>;

  DownloadProgressWindow(orvane_catalog::CatalogModel model, bool downloadDrafter, OnFinished onFinished,
                         std::shared_ptr<orvane_ui::WindowFactory> windows, DownloaderMaker make_downloader);

  // Shows the window, then starts the download. Main loop only.
  void startAndShow();
  // The Cancel button: stops the download and finishes with `cancelled`.
  void cancel();
  // One progress report (also called by the downloader).
  void render(const orvane_catalog::DownloadProgress& progress);


 private:
  void finish(const DownloadResult& result);

  orvane_catalog::CatalogModel model_;
  bool downloadDrafter_;
  OnFinished onFinished_;
  std::shared_ptr<orvane_ui::WindowFactory> windows_;
  DownloaderMaker make_downloader_;
  std::shared_ptr<orvane_ui::ProgressWindow> window_;
  std::unique_ptr<orvane_catalog::ModelDownloader> downloader_;
  bool finishedAlready_ = false;
};

} // namespace orvane_actions
