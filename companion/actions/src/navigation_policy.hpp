#pragma once
// What the console's and the agent window's web views do with a navigation:
// pure decisions, so the desktop front end and the tests share them.
#include "companion/ui/src/web_window.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_actions {

// The console page's native actions, in the order they are tested.
enum class ConsoleAction {
  setup_local_model,
  install_model,
  import_model,
  cancel_download,
  install_hermes,
  launch_hermes,
  desktop_network,
  inference_engine,
  inference_control,
  forget_local_model,
  check_for_updates,
  open_agent,
  set_autostart,
  open_url,
};

inline constexpr std::array<std::string_view, 14> kConsoleActionNames{
    "setup-local-model", "install-model",     "import-model",       "cancel-download",   "install-hermes",
    "launch-hermes",     "desktop-network",   "inference-engine",   "inference-control", "forget-local-model",
    "check-for-updates", "open-agent",        "set-autostart",      "open-url",
};

// The action whose name is exactly `host`.
std::optional<ConsoleAction> console_action_named(std::string_view host);

struct NavigationVerdict {
  enum class Kind { allow, run_action, open_in_browser, drop };
  Kind kind = Kind::drop;
  ConsoleAction action = ConsoleAction::setup_local_model;  // run_action
  bool operator==(const NavigationVerdict&) const = default;
};

// "http://127.0.0.1:<port>", the console's own origin.
std::string console_origin(std::uint16_t port);

// The console view: an orvane:// action runs only for a main-frame navigation
// asked by a document of the console's own origin; the view stays on that
// origin and on addresses without a host; other http and https addresses go
// to the browser; everything else is dropped. Without a bound port no
// document is the console's.
NavigationVerdict console_navigation(const orvane_ui::NavigationAction& navigation,
                                     std::optional<std::uint16_t> bound_port);

// The agent window: pages of 127.0.0.1, localhost and addresses without a
// host stay in the window; other http and https addresses go to the browser;
// the rest is dropped.
NavigationVerdict agent_navigation(const orvane_ui::NavigationAction& navigation);

} // namespace orvane_actions
