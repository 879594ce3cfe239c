/*
 * Runs the console window and carries out what its page asks for. The gateway port is asked for
 * anew whenever a URL or a navigation decision needs it, so a gateway started again on another
 * port is noticed without any stored port. decide_policy() classifies a navigation and, for an
 * action, hands the parsed URL to dispatch(), which picks the handler. Closing only hides the
 * window, so window_ stays set once show() has built it; before that, load() and reload() do
 * nothing.
 */
#include "companion/actions/src/console_window.hpp"

#include "companion/actions/src/companion_log.hpp"
#include "companion/actions/src/plain_text.hpp"
#include "core/src/local_models/files.hpp"

namespace orvane_actions {

using orvane_ui::NavigationDecision;

std::optional<std::string> read_id(const ActionUrl& url, std::string_view name) {
  std::optional<std::string> value = url.value(name);
  // Ids name folders and files: anything but one plain path component (a
  // "../.." among them) counts as missing.
  if (!value || !orvane_core::local_models::is_plain_path_component(*value)) return std::nullopt;
  return value;
}

ConsoleWindow::ConsoleWindow(ConsoleServices services) : services_(std::move(services)) {}

std::optional<std::string> ConsoleWindow::consoleURL() const {
  const std::optional<std::uint16_t> port = services_.bound_port ? services_.bound_port() : std::nullopt;
  if (!port) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(*port) + "/";
}

void ConsoleWindow::show() {
  // An existing window is only brought forward, even when no port is known; its page is not loaded
  // again.
  if (window_) {
    window_->present();
    return;
  }
  // The port is checked before the window is built: after the alert window_ is still empty, and
  // the next show() tries again.
  const std::optional<std::string> url = consoleURL();
  if (!url) {
    presentZozireDownAlert();
    return;
  }
  orvane_ui::WebWindowSpec spec;
  spec.title = "Orvane";
  spec.width = 1100;
  spec.height = 720;
  spec.resizable = false;
  spec.miniaturizable = true;
  spec.transparent_title_bar = true;
  spec.frame_autosave_name = "OrvaneConsoleWindow";
  spec.ephemeral_data_store = true;
  window_ = services_.local.ui.windows->make_web_window(spec, *this);
  load(*url);
  window_->present();
}

void ConsoleWindow::showProviders() {
  show();
  // On first use this replaces the root page that show() has just requested. If show() ended in
  // its alert there is no window, and load() does nothing even when a port has turned up since.
  if (const std::optional<std::string> url = consoleURL()) load(*url + "providers");
}

void ConsoleWindow::followGateway() {
  if (!window_) return;
  const std::optional<std::string> url = consoleURL();
  if (!url) return;
  // consoleURL() ends in "/", so a prefix names the same origin.
  if (window_->current_url().rfind(*url, 0) == 0) return;
  load(*url);
}

void ConsoleWindow::reload() {
  if (window_) window_->reload();
}

void ConsoleWindow::load(const std::string& url) {
  if (window_) window_->load({url, true, 60});
}

void ConsoleWindow::loadProviders() {
  // Port 8181 stands in when no port function is set or no port is known, so this path has a URL
  // where consoleURL() gives none.
  const std::uint16_t port = services_.bound_port ? services_.bound_port().value_or(8181) : 8181;
  load("http://127.0.0.1:" + std::to_string(port) + "/providers");
}

bool ConsoleWindow::window_should_close() {
  if (window_) window_->hide();
  if (onClosed) onClosed();
  // False refuses the close, which keeps the window and its page for the next show().
  return false;
}

void ConsoleWindow::decide_policy(const orvane_ui::NavigationAction& action, const orvane_ui::DecisionHandler& decide) {
  const std::optional<std::uint16_t> port = services_.bound_port ? services_.bound_port() : std::nullopt;
  const NavigationVerdict verdict = console_navigation(action, port);
  // Each verdict answers `decide` exactly once, and before any browser or action call.
  switch (verdict.kind) {
    case NavigationVerdict::Kind::allow: decide(NavigationDecision::allow); return;
    case NavigationVerdict::Kind::open_in_browser:
      decide(NavigationDecision::cancel);
      services_.local.ui.workspace->open_url(action.url);
      return;
    case NavigationVerdict::Kind::drop: decide(NavigationDecision::cancel); return;
    case NavigationVerdict::Kind::run_action: {
      // The navigation is cancelled first; the action then runs to its end
      // inside this call.
      decide(NavigationDecision::cancel);
      // The verdict names only the action; the handlers also need the query values. A URL that
      // does not parse here ends as a cancelled navigation with no action.
      const std::optional<ActionUrl> url = parse_action_url(action.url);
      if (url) dispatch(verdict.action, *url);
      return;
    }
  }
}

void ConsoleWindow::dispatch(ConsoleAction action, const ActionUrl& url) {
  switch (action) {
    case ConsoleAction::setup_local_model: showLocalModelSetup(); break;
    case ConsoleAction::install_model: handleInstallModel(url); break;
    case ConsoleAction::import_model: handleImportModel(url); break;
    case ConsoleAction::cancel_download: handleCancelDownload(url); break;
    case ConsoleAction::install_hermes: handleInstallHermes(); break;
    case ConsoleAction::launch_hermes: handleLaunchHermes(); break;
    case ConsoleAction::desktop_network: handleDesktopNetwork(url); break;
    case ConsoleAction::inference_engine: handleInferenceEngine(url); break;
    case ConsoleAction::inference_control: handleInferenceControl(url); break;
    case ConsoleAction::forget_local_model: handleForgetLocalModel(url); break;
    case ConsoleAction::check_for_updates:
      // The hook is optional; without it the action does nothing.
      if (services_.check_for_updates) services_.check_for_updates();
      break;
    case ConsoleAction::open_agent: handleOpenAgent(url); break;
    case ConsoleAction::set_autostart: handleSetAutostart(url); break;
    case ConsoleAction::open_url: handleOpenURL(url); break;
  }
}

void ConsoleWindow::presentNotification(const std::string& title, const std::string& message,
                                        NotificationStyle style) {
  // Titles and messages may carry ids and error texts from outside, so both are converted here for
  // every caller.
  services_.local.ui.toasts->present(plain_text(title), plain_text(message), style);
}

// append_companion_log() wants outside values as plain text already; converting the whole message
// here meets that rule.
void ConsoleWindow::appendSystemLog(const std::string& message) { append_companion_log(plain_text(message)); }

void ConsoleWindow::presentZozireDownAlert() {
  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::warning;
  spec.message = "Orvane is not running";
  spec.informative = "The console can't open because the Orvane daemon isn't responding. Try Start from the menubar.";
  spec.buttons = {"OK"};
  services_.local.ui.alerts->run_modal(spec);
}

void ConsoleWindow::showLocalModelSetup() {
  const orvane_companion::HardwareInfo hardware = services_.local.hardware();
  if (services_.show_local_model_setup) services_.show_local_model_setup(hardware);
}

} // namespace orvane_actions
