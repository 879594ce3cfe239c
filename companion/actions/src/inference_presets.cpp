/*
 * Maps raw engine settings onto the named choices: a context size to the nearest window, server
 * and cache text to a preset, and memory to a context limit.
 */
#include "companion/actions/src/inference_presets.hpp"

#include "companion/catalog/src/model_catalog.hpp"

namespace orvane_actions {

using orvane_catalog::InferenceServerVariant;

std::uint32_t closestHumanContext(std::uint32_t context) {
  std::uint32_t best = kMemoryWindows[0];
  // The larger value comes first in each subtraction, as unsigned numbers would wrap below zero.
  auto distance = [context](std::uint32_t w) { return w > context ? w - context : context - w; };
  // The strict comparison keeps the earlier, smaller window on a tie: 24000 is 8000 away from both
  // 16000 and 32000 and gives 16000.
  for (std::size_t i = 1; i < kMemoryWindows.size(); ++i)
    if (distance(kMemoryWindows[i]) < distance(best)) best = kMemoryWindows[i];
  return best;
}

HumanPreset humanInferencePreset(const std::string& server, const std::string& cacheK, const std::string& cacheV) {
  if (server == "turboquant" || cacheK.starts_with("turbo") || cacheV.starts_with("turbo"))
    return {"Maximum savings", InferenceServerVariant::turboquant, "q8_0", "turbo3"};
  // Both types must be q4_0; a mix of q4_0 and q8_0 falls through to Balanced.
  if (cacheK == "q4_0" && cacheV == "q4_0") return {"Long memory", InferenceServerVariant::mainline, "q4_0", "q4_0"};
  return {"Balanced", InferenceServerVariant::mainline, "q8_0", "q8_0"};
}

// The bounds are inclusive: 23 gives 64000 and 24 gives 80000.
std::uint32_t two_request_limit(std::uint32_t e) {
  if (e <= 15) return 32000;
  if (e <= 23) return 64000;
  if (e <= 31) return 80000;
  return 132000;
}

std::uint32_t effective_memory_gb(const orvane_companion::HardwareInfo& hardware) {
  return orvane_catalog::usable_memory_gb(hardware);
}

} // namespace orvane_actions
