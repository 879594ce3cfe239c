#pragma once
// The supervisors of the model servers started in this session, by model id,
// with the delegate of each (a supervisor holds its delegate only weakly, so
// the registry keeps it alive). Read and changed only under `lock`; the
// windows read `map` to learn which model servers exist.
#include "companion/models/src/model_zozire_delegate.hpp"
#include "companion/supervisor/src/supervisor.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane_models {

class ModelSupervisorRegistry {
 public:
  static ModelSupervisorRegistry& shared();

  std::mutex lock;
  std::map<std::string, std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro>> map;
  std::map<std::string, std::shared_ptr<ModelZozireDelegate>> delegateMap;

  // Stops every model server but `modelId`'s, forgets them, and returns their
  // ids in ascending order. Stop failures are ignored.
  std::vector<std::string> stopAllExcept(const std::string& modelId);

  // A copy of `map`, taken under the lock.
  std::map<std::string, std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro>> supervisors();
  // The model's supervisor, if one is registered.
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor(const std::string& modelId);
};

} // namespace orvane_models
