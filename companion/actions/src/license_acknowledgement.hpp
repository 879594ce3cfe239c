#pragma once
// Asks once per licence name before a model that needs it is downloaded, and
// remembers the acceptance in the preferences.
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/ui/src/alerts.hpp"
#include "companion/ui/src/workspace.hpp"

namespace orvane_actions {

struct LicenseAcknowledgement {
  // True when the download may go ahead. Main loop only; may block in a
  // modal alert. "View License" hands only an http or https address to the
  // browser, then asks again.
  static bool ensureAccepted(const orvane_catalog::CatalogModel& model, orvane_ui::Alerts& alerts,
                             orvane_ui::Workspace& workspace);
};

} // namespace orvane_actions
