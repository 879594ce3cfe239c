/*
 * Keeps at most one live web window for the agent and decides where its links go. open() builds
 * the window on demand with this object as its delegate. Navigations then come back through
 * decide_policy(), and closing comes back through window_will_close(), which empties window_ so
 * that the next open() builds a new one.
 */
#include "companion/actions/src/agent_window.hpp"

#include "companion/actions/src/navigation_policy.hpp"

namespace orvane_actions {

AgentWindow::AgentWindow(std::shared_ptr<orvane_ui::WindowFactory> windows,
                         std::shared_ptr<orvane_ui::Workspace> workspace)
    : windows_(std::move(windows)), workspace_(std::move(workspace)) {}

void AgentWindow::open(const std::string& url) {
  retired_.reset();
  if (!window_) {
    orvane_ui::WebWindowSpec spec;
    spec.title = "Orvane Agent — OpenCode";
    spec.width = 1280;
    spec.height = 860;
    spec.resizable = true;
    spec.frame_autosave_name = "OrvaneAgentWindow";
    spec.ephemeral_data_store = true;
    window_ = windows_->make_web_window(spec, *this);
  }
  window_->load({url, false, 60});
  window_->present();
}

void AgentWindow::decide_policy(const orvane_ui::NavigationAction& action, const orvane_ui::DecisionHandler& decide) {
  const NavigationVerdict verdict = agent_navigation(action);
  if (verdict.kind == NavigationVerdict::Kind::allow) {
    decide(orvane_ui::NavigationDecision::allow);
    return;
  }
  // Covers both remaining verdicts: a dropped link is only cancelled, a browser link is cancelled
  // here and then opened outside.
  decide(orvane_ui::NavigationDecision::cancel);
  if (verdict.kind == NavigationVerdict::Kind::open_in_browser) workspace_->open_url(action.url);
}

void AgentWindow::window_will_close() { retired_ = std::move(window_); }

} // namespace orvane_actions
