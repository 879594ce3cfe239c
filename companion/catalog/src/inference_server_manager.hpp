#pragma once
// Keeps the llama-server package that the preferences and the CPU tier call
// for installed under <data folder>/inference-servers/<id>/: fetches the
// package catalog, downloads the package (with one fallback address),
// checks its SHA-256, unpacks it safely and records its version.
#include "companion/app/src/hardware_probe.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/catalog/src/model_downloader.hpp"
#include "companion/catalog/src/package_catalog.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace orvane_catalog {

struct InferenceServerManagerError {
  enum class Kind { packageUnavailable, downloadFailed, checksumMismatch, extractionFailed, catalogUnavailable, fileSystem };
  Kind kind;
  std::string payload;   // text of every kind but checksumMismatch and catalogUnavailable
  std::string expected;  // checksumMismatch
  std::string got;       // checksumMismatch
  std::string description() const;
};

struct InferenceServerManagerSettings {
  std::string data_root;  // the companion's data folder
  std::string catalog_url;
  std::string fallback_catalog_url;
  std::string package_fallback_base;  // + id + ".tar.gz"
  std::optional<std::string> bundled_catalog_path;
  std::function<orvane_companion::Preferences()> preferences;
  std::function<orvane_companion::HardwareInfo()> hardware;
  // An executable llama-server found on PATH, used when no package is
  // published for this machine.
  std::function<std::optional<std::string>()> llama_server_on_path;
  // A package download stops after this long without data.
  std::chrono::seconds idle_timeout{60};
  std::string tar_program = "/usr/bin/tar";
};

class InferenceServerManager {
 public:
  using Progress = std::function<void(const DownloadProgress&)>;
  template <typename T>
  using Result = std::expected<T, InferenceServerManagerError>;

  explicit InferenceServerManager(InferenceServerManagerSettings settings);
  // The process-wide manager on the real folders, feeds and machine.
  static InferenceServerManager& shared();

  // The variant ("turboquant", else "mainline"), "-", then "m1" on a
  // baseline machine and "rest" on any other.
  static std::string selectedPackageId(const orvane_companion::Preferences& preferences, orvane_companion::CPUTier tier);
  // Cache types the variant's server accepts; others become "q8_0".
  static std::pair<std::string, std::string> normalizedCachePair(InferenceServerVariant variant, const std::string& k,
                                                                 const std::string& v);

  // Feed, fallback feed, cached copy, bundled copy.
  Result<InferenceServerCatalog> catalog();
  // The installed executable, installing or replacing the package first
  // when needed. One caller at a time in this process.
  Result<std::string> ensureSelectedInstalled(const Progress& progress = nullptr);
  // The selected package's executable when it is installed.
  std::optional<std::string> selectedBinaryIfInstalled();

 private:
  Result<std::string> downloadAndInstall(const InferenceServerPackage& package, const Progress& progress);
  Result<void> downloadFile(const std::string& url, const std::string& path);
  Result<void> extract(const std::string& archive, const std::string& id);
  std::string servers_dir() const;

  InferenceServerManagerSettings settings_;
};

} // namespace orvane_catalog
