#pragma once
// Everything needed to start one local model server: the model and its port,
// the engine settings from the preferences and the catalog's sampling and
// speculative-decoding defaults. Built by the callers; a plain value.
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/catalog/src/package_catalog.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane_models {

struct InferenceConfig {
  std::string modelId;                     // catalog id; keys the registries, names the log file
  std::string modelFile;                   // path of the weights ("model.gguf")
  std::optional<std::string> drafterFile;  // separate drafter weights for speculative decoding
  std::string bind;                        // "host:port"
  std::string alias;                       // the model name the server answers to
  std::uint32_t contextSize = 0;
  std::int32_t nGPULayers = 0;
  std::uint32_t parallelSlots = 1;
  std::optional<orvane_catalog::CatalogMTP> mtp;
  bool mtpEnabled = false;
  orvane_catalog::InferenceServerVariant serverVariant = orvane_catalog::InferenceServerVariant::mainline;
  std::string cacheTypeK = "q8_0";
  std::string cacheTypeV = "q8_0";
  std::optional<std::uint32_t> threads;
  bool jinja = false;
  bool metrics = false;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> topK;
  std::optional<double> minP;
  std::optional<double> repeatPenalty;

  bool operator==(const InferenceConfig&) const = default;
};

} // namespace orvane_models
