#pragma once
// Hears a model server's supervisor on the main loop: logs health, applies
// the model's watchdog preference to a crash, and raises the "Local model
// stopped" alert when the supervisor gives up.
#include "companion/supervisor/src/supervisor.hpp"

#include <string>

namespace orvane_models {

class ModelZozireDelegate final : public orvane_supervisor::VuzuvaDavevozoroDelegate {
 public:
  explicit ModelZozireDelegate(std::string modelId) : modelId(std::move(modelId)) {}

  void supervisorDidBecomeHealthyOn(orvane_supervisor::VuzuvaDavevozoro& supervisor, const std::string& url) override;
  void supervisorDidExitWith(orvane_supervisor::VuzuvaDavevozoro& supervisor,
                             const orvane_supervisor::SupervisorExitReason& reason) override;

  const std::string modelId;
};

} // namespace orvane_models
