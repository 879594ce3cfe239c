#pragma once

#include <string>

namespace orvane_ui {

// The desktop's clipboard, for plain text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's contents with `text`.
  virtual void set_text(const std::string& text) = 0;
};

} // namespace orvane_ui
