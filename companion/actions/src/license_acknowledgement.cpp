/*
 * Lets a download pass at once when the model needs no acceptance or its licence name is already
 * stored, and otherwise asks in a modal alert until the user accepts or refuses. The stored list
 * holds licence names, not model ids, so one acceptance covers other models under the same name.
 */
#include "companion/actions/src/license_acknowledgement.hpp"

#include "companion/actions/src/action_url.hpp"
#include "companion/app/src/preferences.hpp"

#include <algorithm>
#include <exception>

namespace orvane_actions {

using orvane_companion::PreferencesStore;

bool LicenseAcknowledgement::ensureAccepted(const orvane_catalog::CatalogModel& model, orvane_ui::Alerts& alerts,
                                            orvane_ui::Workspace& workspace) {
  if (!model.licenseAckRequired) return true;
  const auto& accepted = PreferencesStore::load().acceptedLicenses;
  if (std::find(accepted.begin(), accepted.end(), model.licenseName) != accepted.end()) return true;

  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::informational;
  spec.message = "Accept the " + model.licenseName + "?";
  spec.informative =
      model.displayName + " is distributed under the " + model.licenseName + ". By downloading it you agree to those terms.";
  // The answer's button number is an index into this list, so a new order here changes what 0 and
  // 1 mean below.
  spec.buttons = {"Accept & Download", "View License", "Cancel"};
  while (true) {
    const orvane_ui::AlertAnswer answer = alerts.run_modal(spec);
    if (answer.button == 1) {
      // The address comes from a remote catalog: only web pages are opened.
      if (model.licenseURL) {
        const auto url = parse_action_url(*model.licenseURL);
        if (url && is_web_scheme(url->scheme) && !url->host.empty()) workspace.open_url(*model.licenseURL);
      }
      continue;
    }
    // An answer other than 0 or 1 counts as a refusal, and nothing is stored.
    if (answer.button != 0) return false;
    try {
      PreferencesStore::update([&](orvane_companion::Preferences& p) {
        // Searched again inside the update, as the alert may have stood open for a while since the
        // first look and a name must not be stored twice.
        if (std::find(p.acceptedLicenses.begin(), p.acceptedLicenses.end(), model.licenseName) ==
            p.acceptedLicenses.end())
          p.acceptedLicenses.push_back(model.licenseName);
      });
    } catch (const std::exception&) {
      // Not reported: this download goes ahead and the question comes back
      // next time.
    }
    return true;
  }
}

} // namespace orvane_actions
