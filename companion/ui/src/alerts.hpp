#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane_ui {

enum class AlertStyle { informational, warning, critical };

// A modal alert: its message, informative text and buttons (the first is the
// default), with an optional one-line text field.
struct AlertSpec {
  AlertStyle style = AlertStyle::informational;
  std::string message;
  std::string informative;
  std::vector<std::string> buttons{"OK"};
  std::optional<std::string> text_field_placeholder;
};

// What the user did: the index of the pressed button (0 is the first) and the
// text field's contents.
struct AlertAnswer {
  std::size_t button = 0;
  std::string text;
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows the alert and returns when the user has answered. Called on the
  // main loop only.
  virtual AlertAnswer run_modal(const AlertSpec& spec) = 0;
};

} // namespace orvane_ui
