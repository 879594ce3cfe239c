#pragma once
// The status item as a desktop indicator (AppIndicator): the menu model as a
// GTK menu and the icon look as one of our icon files. An indicator shows
// neither coloured item text nor key equivalents; the model keeps them.
#include <functional>
#include <optional>
#include <string>

#include "companion/desktop/src/menubar_controller.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace orvane_gtk {

// "orvane-<outline|filled>-<tint>" for a look; template looks use "template".
std::string icon_name(const orvane_desktop::IconLook& look);

class IndicatorStatusItem final : public orvane_desktop::StatusItemView {
 public:
  using Perform = std::function<void(const std::string& action, const std::optional<std::string>& represented)>;

  // `icon_dir` holds the icon files; `perform` runs a chosen item's action.
  IndicatorStatusItem(const std::string& icon_dir, Perform perform, std::function<void()> toggle_tray);
  ~IndicatorStatusItem() override;

  void set_menu(const std::vector<orvane_desktop::MenuItem>& menu) override;
  void set_icon(const orvane_desktop::IconLook& look) override;
  void toggle_tray() override;


 private:
  GtkWidget* build(const std::vector<orvane_desktop::MenuItem>& items);
  void fill(GtkWidget* menu, const std::vector<orvane_desktop::MenuItem>& items);

  AppIndicator* indicator_ = nullptr;
  Perform perform_;
  std::function<void()> toggle_tray_;
  std::string icon_;
  // The indicator's one menu, refilled in place: replacing the menu object
  // leaves the indicator's pending updates pointing at a destroyed menu.
  GtkWidget* menu_ = nullptr;
  std::vector<orvane_desktop::MenuItem> shown_;
};

} // namespace orvane_gtk
