#pragma once
// The model catalog: the document "orvane-models" read into typed records,
// and the split of its models by what this machine can run.
#include "companion/app/src/hardware_probe.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_catalog {

struct CatalogRuntimePreset {
  std::string serverVariant = "mainline";
  std::string cacheTypeK = "q8_0";
  std::string cacheTypeV = "q8_0";
  std::uint32_t parallelSlots = 1;
  std::optional<std::uint32_t> threads;
  bool flashAttention = true;
  bool jinja = false;
  bool metrics = false;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> topK;
  std::optional<double> minP;
  std::optional<double> repeatPenalty;
  bool operator==(const CatalogRuntimePreset&) const = default;
};

struct CatalogMTP {
  std::optional<std::string> drafterURL;
  std::uint64_t drafterSizeBytes = 0;
  std::uint64_t drafterRAMBytes = 0;
  std::string specType = "draft-mtp";
  std::int64_t specDraftNMax = 3;
  bool defaultOn = false;
  bool draftInMainGGUF = false;
  bool operator==(const CatalogMTP&) const = default;
};

struct CatalogModel {
  std::string id;
  std::string displayName;
  std::string tagline;
  std::string vendor;
  std::string engine = "llamacpp";
  std::int64_t minSchemaVersion = 1;
  std::string licenseName;
  std::optional<std::string> licenseURL;
  bool licenseAckRequired = false;
  std::string downloadURL;
  std::uint64_t downloadSizeBytes = 0;
  std::string downloadSHA256;
  std::uint64_t loadedRAMBytes = 0;
  std::uint32_t minRamGB = 0;
  std::uint32_t recommendedRamGB = 0;
  std::uint32_t contextDefault = 0;
  std::uint32_t contextMax = 0;
  std::int32_t nGPULayers = 99;
  std::optional<CatalogRuntimePreset> runtimePreset;
  std::optional<CatalogMTP> mtp;
  std::vector<std::string> useCases;
  bool operator==(const CatalogModel&) const = default;
};

struct Catalog {
  std::int64_t version = 0;
  std::string generatedAt;
  std::vector<CatalogModel> models;
};

// "invalid catalog XML: " + the reader's reason.
struct CatalogParseError {
  std::string reason;
  std::string description() const { return "invalid catalog XML: " + reason; }
};

struct CatalogXMLParser {
  // The accepted models in document order. A model without an id, a
  // download URL or a size, needing a newer schema, or whose id or engine is
  // not one plain path component, is left out.
  static std::expected<Catalog, CatalogParseError> parse(std::string_view document);
  // parse(), refusing as well a well-formed document that is not a catalog:
  // one whose root is not "orvane-models" or that has no "version" directly
  // under the root (an HTML error page that happens to be XML, for one).
  static std::expected<Catalog, CatalogParseError> parseCatalogDocument(std::string_view document);
};

struct FilteredCatalog {
  std::vector<CatalogModel> primary;
  std::vector<CatalogModel> notRecommended;
  std::vector<CatalogModel> hidden;
};

// Whole GB of memory models may plan on: the total under normal or unknown
// pressure, three quarters under warning, under critical 4 below 10 GB and
// half otherwise.
std::uint32_t usable_memory_gb(const orvane_companion::HardwareInfo& hardware);

struct CatalogFilter {
  static FilteredCatalog filter(const Catalog& catalog, const orvane_companion::HardwareInfo& hardware);
};

} // namespace orvane_catalog
