/*
 * Turns a controller's form tree into GTK widgets and keeps the two in step. A changed structure
 * revision makes refresh() build the widget tree anew; otherwise sync() writes the current values
 * into the widgets already there. In the other direction, a signal handler finds its window and
 * form id through data attached to the widget, stores the new value in the form, calls the
 * controller and refreshes. While syncing_ is set the handlers ignore signals caused by the code's
 * own writes, and the shared alive_ flag tells a handler whether its window survived the
 * controller's call.
 */
#include "companion/gtk/src/form_window.hpp"
#include "companion/gtk/src/gtk_ui.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orvane_gtk {

using orvane_desktop::Colour;
using orvane_desktop::Form;
using orvane_desktop::FormController;
using orvane_desktop::Weight;
using orvane_desktop::Widget;
using orvane_desktop::WidgetKind;

// The empty string makes attributes_for() leave the foreground out, so such text keeps the theme's
// own colour. The last return covers a value outside the enumeration.
const char* colour_hex(Colour colour) {
  switch (colour) {
    case Colour::normal: return "";
    case Colour::secondary: return "#6e6e73";
    case Colour::tertiary: return "#a1a1a6";
    case Colour::green: return "#28a745";
    case Colour::orange: return "#ff9500";
    case Colour::red: return "#ff3b30";
    case Colour::yellow: return "#ffcc00";
    case Colour::blue: return "#007aff";
    case Colour::grey: return "#8e8e93";
    case Colour::white: return "#ffffff";
  }
  return "";
}

namespace {

// The caller owns the returned list and must unref it once a label or entry has taken its own
// reference. Pango counts font sizes in 1/1024 of a point, so size 13 becomes 13312.
PangoAttrList* attributes_for(const Widget& w) {
  PangoAttrList* list = pango_attr_list_new();
  pango_attr_list_insert(list, pango_attr_size_new(static_cast<int>(w.font.size * PANGO_SCALE)));
  PangoWeight weight = PANGO_WEIGHT_NORMAL;
  switch (w.font.weight) {
    case Weight::regular: weight = PANGO_WEIGHT_NORMAL; break;
    case Weight::medium: weight = PANGO_WEIGHT_MEDIUM; break;
    case Weight::semibold: weight = PANGO_WEIGHT_SEMIBOLD; break;
    case Weight::bold: weight = PANGO_WEIGHT_BOLD; break;
  }
  pango_attr_list_insert(list, pango_attr_weight_new(weight));
  if (w.font.monospace) pango_attr_list_insert(list, pango_attr_family_new("monospace"));
  GdkRGBA rgba;
  const char* hex = colour_hex(w.colour);
  // GDK gives channels from 0 to 1 and Pango wants 16 bits: for #ff9500 red becomes 65535 and
  // green, 149/255, about 38293.
  if (*hex && gdk_rgba_parse(&rgba, hex)) {
    pango_attr_list_insert(list, pango_attr_foreground_new(static_cast<guint16>(rgba.red * 65535),
                                                           static_cast<guint16>(rgba.green * 65535),
                                                           static_cast<guint16>(rgba.blue * 65535)));
  }
  return list;
}

// One window drawn for one controller. The controller is held by reference and must outlive the
// window.
class GtkFormWindow final : public orvane_desktop::FormWindow {
 public:
  explicit GtkFormWindow(FormController& controller) : controller_(controller) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference keeps window_ a valid pointer through gtk_widget_destroy() until the
    // destructor gives it back.
    g_object_ref_sink(window_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    attach_quit_accelerator(window_);
    apply_look();
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    rebuild();
  }

  ~GtkFormWindow() override {
    stop_modal();
    *alive_ = false;
    // By now alive_ is false, which tells a handler still on the stack not to touch this object.
    // Disconnecting comes before the destroy so that GTK cannot call on_delete() with a dying
    // window.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  // Updating values in place keeps the focus and the text cursor; a rebuild replaces the widgets
  // and loses both, so it is kept for a changed structure.
  void refresh() override {
    if (controller_.form().structure_revision() != built_revision_) {
      rebuild();
    } else {
      sync();
    }
    apply_look();
  }

  void present() override {
    refresh();
    gtk_widget_show_all(window_);
    // show_all() also reveals widgets the form marks as hidden, and apply() sets visibility only
    // once the window is visible. This second sync hides them again.
    sync();
    gtk_window_present(GTK_WINDOW(window_));
  }

  void hide() override { gtk_widget_hide(window_); }

  bool is_visible() const override { return gtk_widget_get_visible(window_); }

  // Blocks its caller in a nested loop on the default context, so events and posted tasks still
  // run meanwhile. It returns after stop_modal(); a call made while the loop is already running
  // returns at once.
  void run_modal() override {
    if (modal_loop_) return;
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    modal_loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(modal_loop_);
    g_main_loop_unref(modal_loop_);
    modal_loop_ = nullptr;
    gtk_window_set_modal(GTK_WINDOW(window_), FALSE);
  }

  void stop_modal() override {
    // This merely asks the nested loop to end; run_modal() releases it and clears the pointer
    // after the loop has returned.
    if (modal_loop_) g_main_loop_quit(modal_loop_);
  }

  GtkWidget* native() const { return window_; }
  // The pointer is borrowed and holds until the next rebuild, which destroys the widgets and
  // empties the map.
  GtkWidget* widget(const std::string& id) const {
    const auto it = widgets_.find(id);
    return it == widgets_.end() ? nullptr : it->second;
  }

 private:
  // Attached to a widget so that a plain C callback can find its window and form id. The id is
  // stored rather than a pointer to the form widget, which handlers look up afresh.
  struct Bound {
    GtkFormWindow* self;
    std::string id;
  };

  // Runs on each refresh, so a controller can change the title, size or decorations of an open
  // window.
  void apply_look() {
    const auto& look = controller_.look();
    gtk_window_set_title(GTK_WINDOW(window_), look.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), look.resizable ? TRUE : FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), look.width, look.height);
    gtk_widget_set_size_request(window_, look.width, look.height);
    gtk_window_set_deletable(GTK_WINDOW(window_), look.closable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window_), look.decorated ? TRUE : FALSE);
    // A default size counts for the first showing, so a fixed window that is already realized has
    // to be resized explicitly.
    if (!look.resizable && gtk_widget_get_realized(window_)) gtk_window_resize(GTK_WINDOW(window_), look.width, look.height);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkFormWindow*>(data);
    // This copy of the flag outlives the window. should_close() may lead to the window being
    // dropped, so window_ is read afterwards only if the flag still holds.
    const std::shared_ptr<bool> alive = self->alive_;
    const bool close = self->controller_.should_close();
    if (*alive && close) gtk_widget_hide(self->window_);
    // The owner drops the window; GTK never destroys it on its own.
    return TRUE;
  }

  void rebuild() {
    // Signals emitted while widgets are torn down and created must not reach the controller as
    // user input.
    syncing_ = true;
    if (!scroller_) {
      // The window keeps its given size; taller content scrolls.
      scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
      gtk_container_add(GTK_CONTAINER(window_), scroller_);
    }
    // The scrolled window wraps the content box in a viewport, so the child found here is that
    // viewport. Destroying it takes the whole old tree along, and the pointers in the maps below
    // must go with it.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(scroller_))) gtk_widget_destroy(child);
    widgets_.clear();
    groups_.clear();
    default_button_ = nullptr;
    GtkWidget* content = build(controller_.form().root(), nullptr);
    gtk_container_add(GTK_CONTAINER(scroller_), content);
    // Done after the content is in the window, because the default button must belong to it and be
    // marked as able to be the default. With several default buttons in the form, the last one
    // built wins.
    if (default_button_) {
      gtk_widget_set_can_default(default_button_, TRUE);
      gtk_window_set_default(GTK_WINDOW(window_), default_button_);
    }
    built_revision_ = controller_.form().structure_revision();
    syncing_ = false;
    // New GTK widgets start hidden. In an open window they are shown here, and the sync that
    // follows hides those the form wants hidden; for a hidden window present() does both.
    if (gtk_widget_get_visible(window_)) gtk_widget_show_all(scroller_);
    sync();
  }

  // Makes a widget reachable by id, for sync() through the map and for handlers through the
  // attached record. GObject deletes the record with the widget, so a rebuild needs no cleanup for
  // it. If an id occurs twice, the map keeps the later widget.
  void bind(GtkWidget* widget, const Widget& w) {
    if (w.id.empty()) return;
    widgets_[w.id] = widget;
    auto* bound = new Bound{this, w.id};
    g_object_set_data_full(G_OBJECT(widget), "orvane-bound", bound, [](gpointer p) { delete static_cast<Bound*>(p); });
  }

  // Creates the widget for one form node and, for a row or column, its children recursively.
  // Labels and buttons start blank; apply() fills them, here for nodes without an id and in the
  // next sync for the others. The parent serves just to group radios.
  GtkWidget* build(const Widget& w, const Widget* parent) {
    GtkWidget* out = nullptr;
    switch (w.kind) {
      case WidgetKind::column:
      case WidgetKind::row: {
        out = gtk_box_new(w.kind == WidgetKind::column ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, w.spacing);
        gtk_widget_set_margin_top(out, w.insets.top);
        gtk_widget_set_margin_start(out, w.insets.left);
        gtk_widget_set_margin_bottom(out, w.insets.bottom);
        gtk_widget_set_margin_end(out, w.insets.right);
        if (w.kind == WidgetKind::column) gtk_widget_set_halign(out, GTK_ALIGN_FILL);
        for (const auto& child : w.children) {
          GtkWidget* c = build(child, &w);
          // A spacer without a height takes up the free room along the box, pushing its neighbours
          // apart; other children, and spacers with a height, get no extra room.
          gtk_box_pack_start(GTK_BOX(out), c, child.kind == WidgetKind::spacer && child.height == 0, TRUE, 0);
        }
        break;
      }
      case WidgetKind::label: {
        out = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(out), 0);
        gtk_label_set_line_wrap(GTK_LABEL(out), w.wraps ? TRUE : FALSE);
        if (w.wraps) {
          // Turns a pixel width into a character count: 420 gives 420 / 7 = 60, which is also the
          // value used without a width.
          gtk_label_set_max_width_chars(GTK_LABEL(out), w.width > 0 ? w.width / 7 : 60);
        } else {
          gtk_label_set_ellipsize(GTK_LABEL(out), PANGO_ELLIPSIZE_END);
        }
        break;
      }
      case WidgetKind::button: {
        out = gtk_button_new_with_label("");
        gtk_widget_set_halign(out, GTK_ALIGN_START);
        if (w.is_default) default_button_ = out;
        g_signal_connect(out, "clicked", G_CALLBACK(on_clicked), nullptr);
        break;
      }
      case WidgetKind::checkbox: {
        out = gtk_check_button_new_with_label("");
        g_signal_connect(out, "toggled", G_CALLBACK(on_toggled), nullptr);
        break;
      }
      case WidgetKind::radio: {
        // Radios naming a group belong together wherever they stand; the others are grouped by
        // their parent node. The prefixes keep a group called "123" apart from a parent address
        // that prints as 123. The first radio under a key starts the GTK group and later ones join
        // it.
        const std::string key = !w.group.empty() ? "g:" + w.group : "p:" + std::to_string(reinterpret_cast<std::uintptr_t>(parent));
        GtkWidget* first = groups_.count(key) ? groups_[key] : nullptr;
        out = first ? gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(first), "")
                    : gtk_radio_button_new_with_label(nullptr, "");
        if (!first) groups_[key] = out;
        g_signal_connect(out, "toggled", G_CALLBACK(on_toggled), nullptr);
        break;
      }
      case WidgetKind::text_field:
      case WidgetKind::secure_field: {
        out = gtk_entry_new();
        if (w.kind == WidgetKind::secure_field) {
          gtk_entry_set_visibility(GTK_ENTRY(out), FALSE);
          gtk_entry_set_input_purpose(GTK_ENTRY(out), GTK_INPUT_PURPOSE_PASSWORD);
        }
        gtk_entry_set_placeholder_text(GTK_ENTRY(out), w.placeholder.c_str());
        // Set before "changed" is connected, so the initial text does not count as typing.
        gtk_entry_set_text(GTK_ENTRY(out), w.text.c_str());
        gtk_widget_set_halign(out, GTK_ALIGN_START);
        g_signal_connect(out, "changed", G_CALLBACK(on_changed), nullptr);
        g_signal_connect(out, "activate", G_CALLBACK(on_activate), nullptr);
        if (w.font.monospace) {
          PangoAttrList* attrs = attributes_for(w);
          gtk_entry_set_attributes(GTK_ENTRY(out), attrs);
          pango_attr_list_unref(attrs);
        }
        break;
      }
      case WidgetKind::text_area: {
        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
        out = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(out), view);
        break;
      }
      case WidgetKind::level_bar: {
        out = gtk_level_bar_new_for_interval(0, w.max_value);
        // Discrete mode draws one block per whole unit, so a max_value of 4 gives four blocks.
        gtk_level_bar_set_mode(GTK_LEVEL_BAR(out), GTK_LEVEL_BAR_MODE_DISCRETE);
        break;
      }
      case WidgetKind::progress_bar: {
        out = gtk_progress_bar_new();
        break;
      }
      case WidgetKind::separator: {
        out = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        break;
      }
      case WidgetKind::spacer: {
        out = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        break;
      }
    }
    // -1 leaves an axis to GTK's natural size: width 200 with height 0 requests 200 by -1.
    if (w.width > 0 || w.height > 0) gtk_widget_set_size_request(out, w.width > 0 ? w.width : -1, w.height > 0 ? w.height : -1);
    bind(out, w);
    // Widgets without an id never change: draw them once.
    if (w.id.empty()) apply(out, w);
    return out;
  }

  // Pushes the form's state into the widgets.
  void sync() {
    // Setting a toggle or an entry emits the same signals as the user does. Without this flag they
    // would call the controller and start another refresh from within this one.
    syncing_ = true;
    sync_node(controller_.form().root());
    syncing_ = false;
  }

  // Nodes without an id are passed over, since build() has drawn them, but their children are
  // still visited.
  void sync_node(const Widget& w) {
    GtkWidget* widget = nullptr;
    if (!w.id.empty()) {
      auto it = widgets_.find(w.id);
      if (it != widgets_.end()) widget = it->second;
    }
    if (widget) apply(widget, w);
    for (const auto& child : w.children) sync_node(child);
  }

  void apply(GtkWidget* widget, const Widget& w) {
    gtk_widget_set_sensitive(widget, w.enabled ? TRUE : FALSE);
    // Left alone while the window is hidden, because show_all() in present() would override it;
    // the sync after that call sets it.
    if (gtk_widget_get_visible(window_)) gtk_widget_set_visible(widget, w.visible ? TRUE : FALSE);
    switch (w.kind) {
      case WidgetKind::label: {
        gtk_label_set_text(GTK_LABEL(widget), w.text.c_str());
        PangoAttrList* attrs = attributes_for(w);
        gtk_label_set_attributes(GTK_LABEL(widget), attrs);
        pango_attr_list_unref(attrs);
        break;
      }
      case WidgetKind::button:
        gtk_button_set_label(GTK_BUTTON(widget), w.text.c_str());
        break;
      case WidgetKind::checkbox:
      case WidgetKind::radio:
        gtk_button_set_label(GTK_BUTTON(widget), w.text.c_str());
        // GTK does not let a group's active radio be switched off by itself. When the choice
        // moves, the old radio goes off as the walk reaches the one that is on.
        if (static_cast<bool>(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget))) != w.on) {
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), w.on ? TRUE : FALSE);
        }
        break;
      case WidgetKind::text_field:
      case WidgetKind::secure_field:
        // A sync follows each keystroke through on_changed(), and rewriting equal text would move
        // the cursor while the user types.
        if (w.text != gtk_entry_get_text(GTK_ENTRY(widget))) gtk_entry_set_text(GTK_ENTRY(widget), w.text.c_str());
        break;
      case WidgetKind::level_bar:
        gtk_level_bar_set_value(GTK_LEVEL_BAR(widget), w.value);
        break;
      case WidgetKind::progress_bar:
        // A pulse moves the bar one step, so an indeterminate bar advances as often as the form is
        // refreshed.
        if (w.indeterminate) {
          gtk_progress_bar_pulse(GTK_PROGRESS_BAR(widget));
        } else {
          gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget), w.value);
        }
        break;
      default:
        break;
    }
  }

  // The controller may have dropped this window while handling the event.
  template <typename F>
  static void dispatch(GtkFormWindow* self, F&& handle) {
    // The flag is copied first because self may be gone after handle(). If it survives, the
    // refresh shows whatever the controller changed in the form.
    const std::shared_ptr<bool> alive = self->alive_;
    handle();
    if (*alive) self->refresh();
  }

  // Copies the id out because a rebuild during the event deletes the record. Widgets without an id
  // have no record, so the result is null and their events are ignored.
  static GtkFormWindow* owner(GtkWidget* widget, std::string& id) {
    auto* bound = static_cast<Bound*>(g_object_get_data(G_OBJECT(widget), "orvane-bound"));
    if (!bound) return nullptr;
    id = bound->id;
    return bound->self;
  }

  static void on_clicked(GtkWidget* widget, gpointer) {
    std::string id;
    GtkFormWindow* self = owner(widget, id);
    if (!self || self->syncing_) return;
    dispatch(self, [&] { self->controller_.clicked(id); });
  }

  // One choice among radios emits "toggled" twice, for the one going off and the one going on.
  // Both store their state, but the controller hears a single click.
  static void on_toggled(GtkWidget* widget, gpointer) {
    std::string id;
    GtkFormWindow* self = owner(widget, id);
    if (!self || self->syncing_) return;
    Widget* w = self->controller_.form().find(id);
    if (!w) return;
    const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget));
    w->on = on;
    // A radio that turns off is the other half of its neighbour's choice.
    if (w->kind == WidgetKind::radio && !on) return;
    dispatch(self, [&] { self->controller_.clicked(id); });
  }

  // Runs for each edit, not just when the field is left, so the form's text is current before the
  // controller is told.
  static void on_changed(GtkWidget* widget, gpointer) {
    std::string id;
    GtkFormWindow* self = owner(widget, id);
    if (!self || self->syncing_) return;
    Widget* w = self->controller_.form().find(id);
    if (!w) return;
    w->text = gtk_entry_get_text(GTK_ENTRY(widget));
    dispatch(self, [&] { self->controller_.text_changed(id); });
  }

  // Enter in an entry. No text is copied here because on_changed() has already stored it.
  static void on_activate(GtkWidget* widget, gpointer) {
    std::string id;
    GtkFormWindow* self = owner(widget, id);
    if (!self || self->syncing_) return;
    dispatch(self, [&] { self->controller_.activated(id); });
  }

  FormController& controller_;
  GtkWidget* window_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  GtkWidget* default_button_ = nullptr;
  // Non-null just while run_modal() is on the stack.
  GMainLoop* modal_loop_ = nullptr;
  std::map<std::string, GtkWidget*> widgets_;
  std::map<std::string, GtkWidget*> groups_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::uint64_t built_revision_ = ~0ull;
  bool syncing_ = false;
};

} // namespace

std::unique_ptr<orvane_desktop::FormWindow> GtkFormWindows::make(FormController& controller) {
  return std::make_unique<GtkFormWindow>(controller);
}

// Null also when the window comes from another FormWindow implementation. The result is borrowed
// and goes stale with the next rebuild.
GtkWidget* native_widget(orvane_desktop::FormWindow& window, const std::string& id) {
  auto* gtk = dynamic_cast<GtkFormWindow*>(&window);
  return gtk ? gtk->widget(id) : nullptr;
}

GtkWidget* native_window(orvane_desktop::FormWindow& window) {
  auto* gtk = dynamic_cast<GtkFormWindow*>(&window);
  return gtk ? gtk->native() : nullptr;
}

} // namespace orvane_gtk
