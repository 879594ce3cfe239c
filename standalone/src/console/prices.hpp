#pragma once
// Model prices: the table built into the executable and its remote refresh.
#include "sqlite/pool.hpp"

namespace orvane_standalone::console::prices {

// Start-up step for `serve` and `init`: applies the built-in price table when
// it is newer than the stored one, then starts the one-time remote refresh.
// Never fails the start-up; its own failures are logged.
void init(const sqlite::Pool& pool);

} // namespace orvane_standalone::console::prices
