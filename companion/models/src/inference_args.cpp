/*
 * Turns a model's InferenceConfig into the argument list for llama-server. buildArgs takes host
 * and port from split_bind and writes fractional sampling values with decimal_text. Each flag and
 * each value is its own element, so paths with spaces need no quoting. No state is kept: the
 * result depends only on the config and the CPU tier.
 */
#include "companion/models/src/inference_args.hpp"
#include "companion/models/src/inference_zozire.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace orvane_models {

BindParts split_bind(std::string_view bind) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= bind.size()) {
    std::size_t colon = bind.find(':', start);
    if (colon == std::string_view::npos) colon = bind.size();
    if (colon > start) pieces.push_back(bind.substr(start, colon - start));
    start = colon + 1;
  }
  BindParts parts{"127.0.0.1", "11434"};
  if (!pieces.empty()) {
    parts.host = std::string(pieces.front());
    parts.port = std::string(pieces.back());
  }
  return parts;
}

std::string decimal_text(double value) {
  char buffer[512];
  // Without a precision, fixed notation gives the shortest digits that
  // round-trip; the longest finite double needs 309 digits and a sign.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  std::string text(buffer, end);
  // Infinity and NaN have no point either, but must not gain a ".0".
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::vector<std::string> InferenceZozire::buildArgs(const InferenceConfig& config, orvane_companion::CPUTier cpuTier) {
  const BindParts bind = split_bind(config.bind);
  std::vector<std::string> args = {
      "-m", config.modelFile,
      "--host", bind.host,
      "--port", bind.port,
      "--ctx-size", std::to_string(config.contextSize),
      "--n-gpu-layers", std::to_string(config.nGPULayers),
      "--parallel", std::to_string(config.parallelSlots),
      "--alias", config.alias,
      "-fa", "on",
  };
  auto add = [&args](const char* flag, std::string value) {
    args.emplace_back(flag);
    args.push_back(std::move(value));
  };
  // A setting without a value adds no flag, which leaves the choice to llama-server.
  if (config.threads) add("--threads", std::to_string(*config.threads));
  if (config.jinja) args.emplace_back("--jinja");
  if (config.metrics) args.emplace_back("--metrics");
  if (config.temperature) add("--temp", decimal_text(*config.temperature));
  if (config.topP) add("--top-p", decimal_text(*config.topP));
  if (config.topK) add("--top-k", std::to_string(*config.topK));
  if (config.minP) add("--min-p", decimal_text(*config.minP));
  if (config.repeatPenalty) add("--repeat-penalty", decimal_text(*config.repeatPenalty));
  // Speculative decoding needs more than the baseline build offers.
  const bool speculative = config.mtpEnabled && cpuTier != orvane_companion::CPUTier::baseline && config.mtp;
  // The test includes config.mtp, so the dereferences below are valid. When it fails, a configured
  // drafter file is left out too.
  if (speculative) {
    if (config.drafterFile) add("--spec-draft-model", *config.drafterFile);
    add("--spec-type", config.mtp->specType);
    add("--spec-draft-n-max", std::to_string(config.mtp->specDraftNMax));
  }
  add("--cache-type-k", config.cacheTypeK);
  add("--cache-type-v", config.cacheTypeV);
  return args;
}

} // namespace orvane_models
