#pragma once
// The errors of starting, restarting and refusing local model servers; what()
// is the description the windows and logs show.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane_models {

class InferenceZozireError : public std::runtime_error {
 public:
  enum class Kind { noZozireBinary, supervisorFailed, modelNotInstalled, insufficientRAM, invalidModelId };

  // "InferenceZozire: binary or model missing at <path>"
  static InferenceZozireError noZozireBinary(const std::string& path);
  // "InferenceZozire[<id>]: supervisor reported <underlying>"
  static InferenceZozireError supervisorFailed(const std::string& modelId, const std::string& underlying);
  // "InferenceZozire[<id>]: no supervisor registered (model not installed in this session)"
  static InferenceZozireError modelNotInstalled(const std::string& modelId);
  // "InferenceZozire[<id>]: insufficient RAM — needs <n> GB, machine has <m> GB"
  static InferenceZozireError insufficientRAM(const std::string& modelId, std::uint32_t requiredGB,
                                              std::uint32_t availableGB);
  // A model id that cannot name a log file (empty, ".", "..", or holding "/"
  // or NUL): "InferenceZozire: invalid model id \"<id>\"".
  static InferenceZozireError invalidModelId(const std::string& modelId);

  Kind kind() const { return kind_; }
  // The model id (every kind but noZozireBinary) or the missing path.
  const std::string& subject() const { return subject_; }

 private:
  InferenceZozireError(Kind kind, std::string subject, const std::string& text)
      : std::runtime_error(text), kind_(kind), subject_(std::move(subject)) {}
  Kind kind_;
  std::string subject_;
};

} // namespace orvane_models
