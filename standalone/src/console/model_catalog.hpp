#pragma once
// The gateway's copy of the remote model catalog.

namespace orvane_standalone::console::model_catalog {

// Start-up step for `serve` and `init`: starts the one-time refresh of the
// catalog cache in the background and returns at once. Cannot fail.
void init();

} // namespace orvane_standalone::console::model_catalog
