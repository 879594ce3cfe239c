#pragma once
// The second web window: a local coding agent's web interface (OpenCode).
// Only pages of this machine stay in it; web links elsewhere open in the
// browser.
#include "companion/ui/src/web_window.hpp"
#include "companion/ui/src/workspace.hpp"

#include <memory>
#include <string>

namespace orvane_actions {

class AgentWindow : public orvane_ui::WebWindowDelegate {
 public:
  AgentWindow(std::shared_ptr<orvane_ui::WindowFactory> windows, std::shared_ptr<orvane_ui::Workspace> workspace);

  // Shows the window on `url`, building it when closed. Main loop only.
  void open(const std::string& url);

  void decide_policy(const orvane_ui::NavigationAction& action, const orvane_ui::DecisionHandler& decide) override;
  // Drops the window and its view (with their page data); the next open()
  // builds both anew.
  void window_will_close() override;

  bool is_open() const { return window_ != nullptr; }
  std::shared_ptr<orvane_ui::WebWindow> window() const { return window_; }

 private:
  std::shared_ptr<orvane_ui::WindowFactory> windows_;
  std::shared_ptr<orvane_ui::Workspace> workspace_;
  std::shared_ptr<orvane_ui::WebWindow> window_;
  // The window that is closing: kept until the next open(), since it is
  // still inside its own close call when it tells us.
  std::shared_ptr<orvane_ui::WebWindow> retired_;
};

} // namespace orvane_actions
