/*
 * Keeps one process-wide table of supervisors behind a single mutex and hands out shared pointers,
 * so a caller can go on using a supervisor after the lock is released or its entry is gone.
 */
#include "companion/models/src/model_supervisor_registry.hpp"

#include <algorithm>

namespace orvane_models {

ModelSupervisorRegistry& ModelSupervisorRegistry::shared() {
  static ModelSupervisorRegistry registry;
  return registry;
}

std::vector<std::string> ModelSupervisorRegistry::stopAllExcept(const std::string& modelId) {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro>> removed;
  {
    std::lock_guard guard(lock);
    // The ids are gathered first because erasing inside a loop over the map would invalidate its
    // iterator. An empty `modelId` spares nothing unless an entry has the empty id.
    for (const auto& [id, supervisor] : map)
      if (id != modelId) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      // This copy keeps the supervisor alive past the erase, until it is stopped.
      removed.push_back(map[id]);
      map.erase(id);
      delegateMap.erase(id);
    }
  }
  // Stopping signals a process: never under the lock.
  for (const auto& supervisor : removed) {
    try {
      supervisor->stop();
    } catch (const std::exception&) {
      // Not running (crashed, given up): nothing to stop.
    }
  }
  return ids;
}

std::map<std::string, std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro>> ModelSupervisorRegistry::supervisors() {
  std::lock_guard guard(lock);
  return map;
}

std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> ModelSupervisorRegistry::supervisor(const std::string& modelId) {
  std::lock_guard guard(lock);
  auto it = map.find(modelId);
  return it == map.end() ? nullptr : it->second;
}

} // namespace orvane_models
