/*
 * Makes every error through a factory that fixes its kind, subject and finished text at once, so
 * nothing is formatted later when a caller reads it. Code that reacts to an error should branch on
 * the kind, since the text is worded for people.
 */
#include "companion/models/src/inference_zozire_error.hpp"

namespace orvane_models {

InferenceZozireError InferenceZozireError::noZozireBinary(const std::string& path) {
  return {Kind::noZozireBinary, path, "InferenceZozire: binary or model missing at " + path};
}

InferenceZozireError InferenceZozireError::supervisorFailed(const std::string& modelId, const std::string& underlying) {
  return {Kind::supervisorFailed, modelId, "InferenceZozire[" + modelId + "]: supervisor reported " + underlying};
}

InferenceZozireError InferenceZozireError::modelNotInstalled(const std::string& modelId) {
  return {Kind::modelNotInstalled, modelId,
          "InferenceZozire[" + modelId + "]: no supervisor registered (model not installed in this session)"};
}

// The two sizes survive only in the text: 32 and 16 for model m end as "needs 32 GB, machine has
// 16 GB".
InferenceZozireError InferenceZozireError::insufficientRAM(const std::string& modelId, std::uint32_t requiredGB,
                                                           std::uint32_t availableGB) {
  return {Kind::insufficientRAM, modelId,
          "InferenceZozire[" + modelId + "]: insufficient RAM — needs " + std::to_string(requiredGB) +
              " GB, machine has " + std::to_string(availableGB) + " GB"};
}

InferenceZozireError InferenceZozireError::invalidModelId(const std::string& modelId) {
  return {Kind::invalidModelId, modelId, "InferenceZozire: invalid model id \"" + modelId + "\""};
}

} // namespace orvane_models
