/*
 * Shows the menu model and the icon look through one AppIndicator. A new menu model empties and
 * refills the same GTK menu, with submenus built recursively. A chosen entry travels from its
 * "activate" signal, through the ItemAction attached to it, to the callback stored in this object,
 * so entries must not be activated once the object is gone. Menu and icon are both compared with
 * what was last shown, and an equal value changes nothing.
 */
#include "companion/gtk/src/status_item.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace orvane_gtk {

using orvane_desktop::Colour;
using orvane_desktop::IconLook;
using orvane_desktop::MenuItem;

// A template look ignores its tint, and a tint without a case here also ends as "template". Filled
// with green gives "orvane-filled-green".
std::string icon_name(const IconLook& look) {
  std::string tint = "template";
  if (!look.template_image) {
    switch (look.tint) {
      case Colour::white: tint = "white"; break;
      case Colour::grey: tint = "grey"; break;
      case Colour::green: tint = "green"; break;
      case Colour::yellow: tint = "yellow"; break;
      case Colour::secondary: tint = "secondary"; break;
      case Colour::red: tint = "red"; break;
      default: break;
    }
  }
  return std::string("orvane-") + (look.filled ? "filled-" : "outline-") + tint;
}

namespace {

struct ItemAction {
  IndicatorStatusItem::Perform* perform;
  std::string action;
  std::optional<std::string> represented;
};

void on_activate(GtkMenuItem* item, gpointer) {
  auto* a = static_cast<ItemAction*>(g_object_get_data(G_OBJECT(item), "orvane-action"));
  // Calling an empty std::function would throw, so it is tested first.
  if (a && *a->perform) (*a->perform)(a->action, a->represented);
}

} // namespace

IndicatorStatusItem::IndicatorStatusItem(const std::string& icon_dir, Perform perform, std::function<void()> toggle_tray)
    : perform_(std::move(perform)), toggle_tray_(std::move(toggle_tray)) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  indicator_ = app_indicator_new("orvane-companion", "orvane-outline-template", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  G_GNUC_END_IGNORE_DEPRECATIONS
  app_indicator_set_title(indicator_, "Orvane");
  // Our icons join the default theme's search path; the indicator's own
  // theme-path setting walks one entry past the end of GTK's search path.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Must match the name given to app_indicator_new, since set_icon skips a name equal to this one.
  icon_ = "orvane-outline-template";
  menu_ = gtk_menu_new();
  // A new widget's reference is floating; sinking it gives this object a reference of its own,
  // which the destructor releases.
  g_object_ref_sink(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
}

IndicatorStatusItem::~IndicatorStatusItem() {
  g_object_unref(indicator_);
  g_object_unref(menu_);
}

GtkWidget* IndicatorStatusItem::build(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  fill(menu, items);
  return menu;
}

void IndicatorStatusItem::fill(GtkWidget* menu, const std::vector<MenuItem>& items) {
  for (const auto& m : items) {
    GtkWidget* entry = m.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.title.c_str());
    if (!m.separator) {
      gtk_widget_set_sensitive(entry, m.enabled ? TRUE : FALSE);
      // An item with a submenu only opens it: its own action, if set, is not connected.
      if (!m.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build(m.submenu));
      } else if (!m.action.empty()) {
        auto* a = new ItemAction{&perform_, m.action, m.representedObject};
        // The entry owns its ItemAction, which is deleted along with the entry's data.
        g_object_set_data_full(G_OBJECT(entry), "orvane-action", a, [](gpointer p) { delete static_cast<ItemAction*>(p); });
        g_signal_connect(entry, "activate", G_CALLBACK(on_activate), nullptr);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
}

void IndicatorStatusItem::set_menu(const std::vector<MenuItem>& menu) {
  if (menu == shown_) return;
  shown_ = menu;
  // GTK returns a fresh list, so destroying entries while walking it is fine; g_list_free then
  // frees only the list.
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  fill(menu_, menu);
}

void IndicatorStatusItem::set_icon(const IconLook& look) {
  const std::string name = icon_name(look);
  if (name == icon_) return;
  icon_ = name;
  app_indicator_set_icon_full(indicator_, name.c_str(), "Orvane");
}

void IndicatorStatusItem::toggle_tray() {
  if (toggle_tray_) toggle_tray_();
}

} // namespace orvane_gtk
