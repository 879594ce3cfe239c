#include "console/prices.hpp"

namespace orvane_standalone::console::prices {

void init(const sqlite::Pool&) {
  // The built-in table and the remote sources are not part of this build
  // yet: the seed prices of the schema stay in force.
}

} // namespace orvane_standalone::console::prices
