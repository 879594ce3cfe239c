/*
 * Builds widget trees, searches them by id and applies a user's gestures to them. The builders
 * return plain values that nest into one another and end up in Form::set_root. The gesture
 * functions look a widget up through Form::at, store the change and then tell the controller, so
 * its handler already reads the new state.
 */
#include "companion/desktop/src/form.hpp"

#include <stdexcept>

namespace orvane_desktop {

// Searches depth first, a widget before its children, so the first match in tree order wins when
// ids repeat. An empty id matches nothing, because unnamed widgets carry one. The pointer reaches
// into the tree and must not be kept across set_root or a change to a children vector.
Widget* Widget::find(const std::string& wanted_id) {
  if (!wanted_id.empty() && id == wanted_id) return this;
  for (auto& child : children) {
    if (Widget* hit = child.find(wanted_id)) return hit;
  }
  return nullptr;
}

const Widget* Widget::find(const std::string& wanted_id) const {
  return const_cast<Widget*>(this)->find(wanted_id);
}

Widget column(int spacing, std::vector<Widget> children, Insets insets) {
  Widget w;
  w.kind = WidgetKind::column;
  w.spacing = spacing;
  w.insets = insets;
  w.children = std::move(children);
  return w;
}

Widget row(int spacing, std::vector<Widget> children) {
  Widget w;
  w.kind = WidgetKind::row;
  w.spacing = spacing;
  w.children = std::move(children);
  return w;
}

Widget label(std::string text, Font font, Colour colour, std::string id) {
  Widget w;
  w.kind = WidgetKind::label;
  w.text = std::move(text);
  w.font = font;
  w.colour = colour;
  w.id = std::move(id);
  return w;
}

Widget button(std::string id, std::string title, bool is_default) {
  Widget w;
  w.kind = WidgetKind::button;
  w.id = std::move(id);
  w.text = std::move(title);
  w.is_default = is_default;
  return w;
}

Widget checkbox(std::string id, std::string title, bool on) {
  Widget w;
  w.kind = WidgetKind::checkbox;
  w.id = std::move(id);
  w.text = std::move(title);
  w.on = on;
  return w;
}

Widget radio(std::string id, std::string title, bool on) {
  // Leaves the group empty, so the radio belongs with its siblings until the caller names a group.
  Widget w = checkbox(std::move(id), std::move(title), on);
  w.kind = WidgetKind::radio;
  return w;
}

Widget text_field(std::string id, std::string text, std::string placeholder) {
  Widget w;
  w.kind = WidgetKind::text_field;
  w.id = std::move(id);
  w.text = std::move(text);
  w.placeholder = std::move(placeholder);
  return w;
}

Widget secure_field(std::string id, std::string placeholder) {
  Widget w = text_field(std::move(id), {}, std::move(placeholder));
  w.kind = WidgetKind::secure_field;
  return w;
}

Widget separator() {
  Widget w;
  w.kind = WidgetKind::separator;
  w.height = 1;
  return w;
}

Widget spacer(int height) {
  Widget w;
  w.kind = WidgetKind::spacer;
  w.height = height;
  return w;
}

void Form::set_root(Widget root) {
  root_ = std::move(root);
  // Grows even if the new tree equals the old one.
  ++revision_;
}

Widget& Form::at(const std::string& id) {
  Widget* w = find(id);
  if (!w) throw std::out_of_range("no widget " + id);
  return *w;
}

const Widget& Form::at(const std::string& id) const { return const_cast<Form*>(this)->at(id); }

void type_text(FormController& controller, const std::string& id, const std::string& text) {
  controller.form().at(id).text = text;
  controller.text_changed(id);
}

namespace {

// Gives the node whose direct child has the id; the root has no parent, so its own id yields null.
Widget* parent_of(Widget& node, const std::string& id) {
  for (auto& child : node.children) {
    if (child.id == id) return &node;
    if (Widget* hit = parent_of(child, id)) return hit;
  }
  return nullptr;
}

void set_group(Widget& node, const std::string& group, const std::string& id) {
  // One pass sets and clears: with radios a, b and c in the group and id b, only b ends up on.
  if (node.kind == WidgetKind::radio && node.group == group) node.on = node.id == id;
  for (auto& child : node.children) set_group(child, group, id);
}

} // namespace

void select_radio(Form& form, const std::string& id) {
  Widget& root = const_cast<Widget&>(form.root());
  const Widget& target = form.at(id);
  if (!target.group.empty()) {
    // A named group may span several stacks, so the walk starts at the root.
    set_group(root, target.group, id);
    return;
  }
  Widget* parent = parent_of(root, id);
  if (!parent) return;
  for (auto& sibling : parent->children) {
    // Radios with a named group can share this stack and keep their state.
    if (sibling.kind == WidgetKind::radio && sibling.group.empty()) sibling.on = sibling.id == id;
  }
}

void toggle(FormController& controller, const std::string& id, bool on) {
  Widget& w = controller.form().at(id);
  if (!w.enabled || !w.visible) return;
  // Turning a radio off touches that radio alone and can leave its group with none on.
  if (w.kind == WidgetKind::radio && on) {
    select_radio(controller.form(), id);
  } else {
    w.on = on;
  }
  // The handler may replace the tree, so w must not be used after this call.
  controller.clicked(id);
}

void press(FormController& controller, const std::string& id) {
  const Widget& w = controller.form().at(id);
  if (!w.enabled || !w.visible) return;
  controller.clicked(id);
}

} // namespace orvane_desktop
