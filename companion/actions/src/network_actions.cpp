// The console's actions that reach outside the model list: network access
// and port, Hermes Agent, the agent window and web links.
#include "companion/actions/src/agent_window.hpp"
#include "companion/actions/src/console_window.hpp"
#include "companion/actions/src/number_text.hpp"
#include "companion/app/src/preferences.hpp"

#include <sys/stat.h>

#include <exception>

namespace orvane_actions {

using orvane_companion::NetworkAccess;
using orvane_companion::Preferences;
using orvane_companion::PreferencesStore;

// Checks the port, saves mode and port to the preferences, then copies them to the vault. A
// refused port or a failed save ends the call with a notification and leaves the vault untouched.
// Any mode but "network" counts as local, and a missing port means 8181.
void ConsoleWindow::handleDesktopNetwork(const ActionUrl& url) {
  const std::string mode = url.value("mode").value_or("local");
  const std::string port_text = url.value("port").value_or("8181");
  // The cap makes 65536 fail inside the parser, so the cast to 16 bits below can't cut anything
  // off; 0 to 1023 are refused here.
  const std::optional<std::uint64_t> port = parse_unsigned(port_text, 65535);
  if (!port || *port < 1024) {
    presentNotification("Port was not saved", "Choose a port from 1024 to 65535.", NotificationStyle::info);
    return;
  }
  const bool network = mode == "network";
  try {
    PreferencesStore::update([&](Preferences& p) {
      p.networkAccess = network ? NetworkAccess::lanReachable : NetworkAccess::localOnly;
      p.port = static_cast<std::uint16_t>(*port);
    });
  } catch (const std::exception& e) {
    presentNotification("Network setting was not saved", e.what(), NotificationStyle::info);
    return;
  }
  const std::string host = network ? "0.0.0.0" : "127.0.0.1";
  // Written from the parsed number, not from the parameter's text: "+08181" is stored as "8181".
  const std::string port_decimal = std::to_string(*port);
  if (services_.vault_set) {
    services_.vault_set("bind_host", host);
    services_.vault_set("port", port_decimal);
    services_.vault_set("bind", host + ":" + port_decimal);
  }
  presentNotification("Desktop network setting saved",
                      std::string("Orvane will use ") + (network ? "Local Network" : "Local Machine") + " on port " +
                          port_decimal + " after restart.",
                      NotificationStyle::info);
}

// The answer to every install request, and to a launch that finds no application.
void ConsoleWindow::presentHermesUnavailableAlert() {
  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::informational;
  spec.message = "The Hermes Agent desktop app is available only for macOS";
  spec.informative =
      "Orvane can't install it on this computer. If the Hermes Agent command line is installed, configure it from the "
      "Agents page of the console.";
  spec.buttons = {"OK"};
  services_.local.ui.alerts->run_modal(spec);
}

void ConsoleWindow::handleInstallHermes() {
  // The agent's desktop application ships only as a signed macOS disk image;
  // nothing is downloaded here.
  presentHermesUnavailableAlert();
}

// Opens the first configured location that exists, whatever kind of file it is, and shows the
// alert when none does, as with an empty list.
void ConsoleWindow::handleLaunchHermes() {
  for (const std::string& location : services_.hermes_app_locations) {
    struct stat info{};
    if (::stat(location.c_str(), &info) == 0) {
      services_.local.ui.workspace->open_path(location);
      return;
    }
  }
  presentHermesUnavailableAlert();
}

// A usable "url" wins over "port"; with neither, nothing opens. A web address of another machine
// passes the test here and is left to the agent window's own navigation rules.
void ConsoleWindow::handleOpenAgent(const ActionUrl& url) {
  auto open = [this](const std::string& address) {
    if (services_.agent_window) services_.agent_window->open(address);
  };
  // Only web addresses reach the agent window; anything else counts as no
  // address and the port is used.
  if (const std::optional<std::string> address = url.value("url")) {
    const std::optional<ActionUrl> parsed = parse_action_url(*address);
    if (parsed && is_web_scheme(parsed->scheme) && !parsed->host.empty()) {
      open(*address);
      return;
    }
  }
  const std::optional<std::string> port_text = url.value("port");
  if (!port_text || port_text->empty()) return;
  // The number's range is left to the check of the finished address below: if parse_action_url
  // refuses it, nothing opens.
  const std::optional<std::int64_t> port = parse_signed(*port_text);
  if (!port) return;
  const std::string address = "http://127.0.0.1:" + std::to_string(*port);
  if (parse_action_url(address)) open(address);
}

void ConsoleWindow::handleOpenURL(const ActionUrl& url) {
  const std::optional<std::string> address = url.value("url");
  if (!address || address->empty()) return;
  const std::optional<ActionUrl> parsed = parse_action_url(*address);
  // Other schemes stop here because the desktop may hand them to programs other than a browser.
  if (!parsed || !is_web_scheme(parsed->scheme)) return;
  services_.local.ui.workspace->open_url(*address);
}

} // namespace orvane_actions
