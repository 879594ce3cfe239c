#pragma once
// A window's contents as plain data: a tree of widgets with ids, texts,
// states and looks. Controllers build and change it and react to its events;
// the desktop front end draws it with the toolkit, and tests read it
// directly. Page changes replace the tree (the structure revision grows);
// everything else changes widgets in place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane_desktop {

// Named colours of the desktop's palette.
enum class Colour { normal, secondary, tertiary, green, orange, red, yellow, blue, grey, white };

enum class Weight { regular, medium, semibold, bold };

struct Font {
  double size = 13;
  Weight weight = Weight::regular;
  bool monospace = false;
};

struct Insets {
  int top = 0, left = 0, bottom = 0, right = 0;
};

enum class WidgetKind {
  column,        // vertical stack
  row,           // horizontal stack
  label,
  button,
  checkbox,
  radio,         // radios in one stack form one group
  text_field,
  secure_field,  // a password field
  text_area,
  level_bar,     // value 0..max_value
  progress_bar,  // value 0..1, or indeterminate
  separator,
  spacer,
};

struct Widget {
  WidgetKind kind = WidgetKind::label;
  std::string id;
  std::string text;  // label text, button title, field contents
  std::string placeholder;
  Colour colour = Colour::normal;
  Font font;
  bool enabled = true;
  bool visible = true;
  bool on = false;          // checkbox and radio
  std::string group;        // radios: one group per name; empty: the radios of the same stack
  bool is_default = false;  // the button that answers Return
  bool wraps = false;
  bool small = false;       // small control size
  int width = 0;            // 0: natural size
  int height = 0;
  double value = 0;
  double max_value = 1;
  bool indeterminate = false;
  int spacing = 0;
  Insets insets;
  std::vector<Widget> children;

  // The widget with that id in this subtree, or none.
  Widget* find(const std::string& wanted_id);
  const Widget* find(const std::string& wanted_id) const;
};

// Builders for the common widgets.
Widget column(int spacing, std::vector<Widget> children, Insets insets = {});
Widget row(int spacing, std::vector<Widget> children);
Widget label(std::string text, Font font = {}, Colour colour = Colour::normal, std::string id = {});
Widget button(std::string id, std::string title, bool is_default = false);
Widget checkbox(std::string id, std::string title, bool on);
Widget radio(std::string id, std::string title, bool on);
Widget text_field(std::string id, std::string text = {}, std::string placeholder = {});
Widget secure_field(std::string id, std::string placeholder = {});
Widget separator();
Widget spacer(int height = 0);

struct WindowLook {
  std::string title;
  int width = 400;
  int height = 300;
  bool resizable = false;
  bool closable = true;
  bool transparent_title_bar = false;
  bool decorated = true;
};

class Form {
 public:
  const Widget& root() const { return root_; }
  // Replaces the whole tree (a new page).
  void set_root(Widget root);
  std::uint64_t structure_revision() const { return revision_; }

  Widget* find(const std::string& id) { return root_.find(id); }
  const Widget* find(const std::string& id) const { return root_.find(id); }
  // The widget, which must exist (std::out_of_range otherwise).
  Widget& at(const std::string& id);
  const Widget& at(const std::string& id) const;

 private:
  Widget root_ = column(0, {});
  std::uint64_t revision_ = 0;
};

// What a window's owner reacts to. Each call comes from the main loop after
// the front end has stored the user's change in the form (a toggled `on`, a
// typed `text`).
class FormController {
 public:
  virtual ~FormController() = default;
  virtual const WindowLook& look() const = 0;
  virtual Form& form() = 0;
  // A button was pressed, or a checkbox or radio toggled.
  virtual void clicked(const std::string& id) = 0;
  virtual void text_changed(const std::string& /*id*/) {}
  // Return in a text field.
  virtual void activated(const std::string& /*id*/) {}
  // The close button; false keeps the window.
  virtual bool should_close() { return true; }
};

// One on-screen window showing a controller's form.
class FormWindow {
 public:
  virtual ~FormWindow() = default;
  // Redraws after the controller changed the form outside an event.
  virtual void refresh() = 0;
  // Shows it in front and activates the application.
  virtual void present() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  // Runs a modal loop until stop_modal(); the window stays open.
  virtual void run_modal() = 0;
  virtual void stop_modal() = 0;
};

class FormWindows {
 public:
  virtual ~FormWindows() = default;
  // The controller must outlive the window.
  virtual std::unique_ptr<FormWindow> make(FormController& controller) = 0;
};

// The user's gestures, for tests and the front end alike: store the change,
// then tell the controller.
void type_text(FormController& controller, const std::string& id, const std::string& text);
// Turns the radio on and the other radios of its group off.
void select_radio(Form& form, const std::string& id);
void toggle(FormController& controller, const std::string& id, bool on);
void press(FormController& controller, const std::string& id);

} // namespace orvane_desktop
