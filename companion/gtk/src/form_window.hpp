#pragma once
// Draws a controller's form as a GTK window and feeds the user's changes
// back: toggles and typed text are stored in the form before the controller
// hears of them. Texts are always set as plain text, never as markup.
#include <memory>
#include <string>

#include "companion/desktop/src/form.hpp"

typedef struct _GtkWidget GtkWidget;

namespace orvane_gtk {

class GtkFormWindows final : public orvane_desktop::FormWindows {
 public:
  std::unique_ptr<orvane_desktop::FormWindow> make(orvane_desktop::FormController& controller) override;
};

// The GtkWindow behind a form window made here (for tests and screenshots).
GtkWidget* native_window(orvane_desktop::FormWindow& window);

// The toolkit widget drawing the form widget `id`, or null.
GtkWidget* native_widget(orvane_desktop::FormWindow& window, const std::string& id);

// "#rrggbb" of a palette colour; empty for normal.
const char* colour_hex(orvane_desktop::Colour colour);

} // namespace orvane_gtk
