#pragma once
// The inference-server package catalog: the document
// "orvane-inference-servers" read into its packages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_catalog {

enum class InferenceServerVariant { mainline, turboquant };

// "mainline" / "turboquant"; none for any other text.
std::optional<InferenceServerVariant> inference_server_variant(std::string_view text);
std::string variant_text(InferenceServerVariant variant);

struct InferenceServerPackage {
  std::string id;
  std::string variant;
  std::string tier;
  std::string version;
  std::string downloadURL;
  std::uint64_t downloadSizeBytes = 0;
  std::string downloadSHA256;
  std::string binarySHA256;
  bool supportsMTP = false;
  bool supportsTurboQuant = false;
  bool operator==(const InferenceServerPackage&) const = default;
};

struct InferenceServerCatalog {
  std::int64_t version = 0;
  std::string generatedAt;
  std::vector<InferenceServerPackage> servers;
};

struct InferenceServerCatalogXMLParser {
  // None when the document is not well-formed. A package is kept when its
  // id, variant, tier, version, URL, size and archive digest are all there;
  // besides, its id must be one plain path component (it names a folder)
  // and its URL https or http on a loopback host (the archive holds code
  // that will run). Others are left out silently.
  static std::optional<InferenceServerCatalog> parse(std::string_view document);
};

} // namespace orvane_catalog
