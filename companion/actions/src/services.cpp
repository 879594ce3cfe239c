/*
 * Builds the maker of real model downloaders: each call returns a new one, owned by the caller,
 * with default options apart from its executor.
 */
#include "companion/actions/src/services.hpp"

namespace orvane_actions {

DownloaderMaker real_downloader(std::shared_ptr<orvane_platform::Executor> main) {
  // The captured shared pointer keeps the executor alive as long as the maker.
  return [main](const orvane_catalog::CatalogModel& model, bool drafter,
                orvane_catalog::ModelDownloader::ProgressCallback on_progress,
                orvane_catalog::ModelDownloader::CompleteCallback on_complete) {
    orvane_catalog::ModelDownloaderOptions options;
    options.main = main;
    return std::make_unique<orvane_catalog::ModelDownloader>(model, drafter, std::move(on_progress),
                                                             std::move(on_complete), options);
  };
}

} // namespace orvane_actions
