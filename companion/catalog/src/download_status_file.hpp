#pragma once
// One small JSON file per model id in <data folder>/downloads that tells how
// far the model's download is; the gateway reads it for its console.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane_catalog {

struct DownloadStatusFile {
  std::string id;
  std::string phase;
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;
  double bytesPerSecond = 0;
  int attempt = 0;
  int maxAttempts = 8;
  std::string source;
  std::optional<std::string> lastError;
  double updatedAt = 0;

  // The file of a model id: the name comes from the function the gateway
  // uses to find it, so both agree on every id.
  static std::string url(const std::string& model_id);
  // Writes through "<name>.tmp" and a rename; failures are ignored.
  static void write(const DownloadStatusFile& record);
  // Removes the file; a missing file or a failure is ignored.
  static void clear(const std::string& model_id);

  // Compact JSON; `lastError` left out when there is none.
  std::string to_json() const;
  static std::optional<DownloadStatusFile> from_json(const std::string& text);
};

} // namespace orvane_catalog
