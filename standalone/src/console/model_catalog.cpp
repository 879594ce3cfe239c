#include "orvane/standalone/console/model_catalog.hpp"

namespace orvane_standalone::console::model_catalog {

void init() {
  // No remote catalog sources in this build yet: the cache stays as it is.
}

} // namespace orvane_standalone::console::model_catalog
