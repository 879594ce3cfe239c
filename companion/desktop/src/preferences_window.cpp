/*
 * Builds the preferences form, fills it from the saved settings and turns clicks and entered text
 * into changes of those settings. show() runs build() and then bindFromPrefs() when there is no
 * window yet, since binding finds widgets by the ids that building gives them. Input arrives in
 * clicked() and activated(), which route it by widget id; the per-model switches carry the model
 * id after a prefix. The handlers write through save(), which changes both the stored settings and
 * the cached prefs_. The inference fields are read only when the apply button is pressed.
 */
#include "companion/desktop/src/preferences_window.hpp"

#include <cstdint>
#include <limits>

namespace orvane_desktop {

using orvane_companion::NetworkAccess;
using orvane_companion::Preferences;
using orvane_companion::PreferencesStore;

namespace {

// Sign and digits into a wide value; none for anything else or overflow.
std::optional<long long> parse_decimal(const std::string& text, bool allow_minus) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || (allow_minus && text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value is at most 4294967295 when it is next multiplied by ten.
    // The largest result, 42949672959, fits long long, and the arithmetic cannot overflow.
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  return negative ? -value : value;
}

Font section_font() { return Font{13, Weight::bold}; }

Widget small_label(std::string text, Colour colour, std::string id = {}) {
  return label(std::move(text), Font{11}, colour, std::move(id));
}

} // namespace

std::optional<std::uint16_t> parse_port_text(const std::string& text) {
  const auto v = parse_decimal(text, false);
  // The parse admits no minus here, so the upper bound is the only range test. Zero passes and is
  // turned away by portChanged().
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// A minus gets through the parse and is then refused by the range test: "-5" gives none, while
// "-0" gives 0.
std::optional<std::uint32_t> parse_unsigned_override(const std::string& text) {
  const auto v = parse_decimal(text, true);
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> parse_signed_override(const std::string& text) {
  const auto v = parse_decimal(text, true);
  // The wide value is already negated here, so "-2147483648" passes although its digits alone
  // would not fit the type; "2147483648" is refused.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

PreferencesWindow::PreferencesWindow(PreferencesServices services)
    : s_(std::move(services)), prefs_(PreferencesStore::load()) {
  look_.title = "Orvane Preferences";
  look_.width = 480;
  look_.height = 520;
}

// Runs change twice, on the copy the store hands in and then on prefs_, so the callable must set
// values rather than flip or add to them. prefs_ changes even when the write throws, which keeps
// it in step with the controls.
template <typename F>
void PreferencesWindow::save(F&& change) {
  try {
    PreferencesStore::update([&](Preferences& p) { change(p); });
  } catch (const std::exception&) {
    // A failed write is not reported; the control keeps its new state.
  }
  change(prefs_);
}

void PreferencesWindow::show() {
  // window_ is null before the first call and again after addModel() has dropped it; both lead to
  // a fresh form. Without a window factory the form is built but nothing appears.
  if (!window_) {
    build();
    bindFromPrefs();
    if (s_.windows) window_ = s_.windows->make(*this);
  }
  if (window_) {
    window_->refresh();
    window_->present();
  }
}

// Widgets go into rows and columns by copy, so an id, width or font has to be set before the
// widget is placed; a later change to the local variable would not reach the form.
void PreferencesWindow::build() {
  // Network access.
  Widget local = radio(localOnlyRadio, "Local Machine", false);
  Widget lan = radio(lanRadio, "Local Network", false);
  local.group = lan.group = "network";
  Widget url = label("", Font{11, Weight::regular, true}, Colour::secondary, lanUrlLabel);
  Widget copy = button(lanCopyButton, "Copy");
  copy.small = true;
  Widget lan_row = row(8, {url, copy});
  lan_row.id = lanRow;
  Widget port = text_field(portField, "", "8181");
  port.font = Font{12, Weight::regular, true};
  port.width = 80;
  Widget network = column(8, {label("Network access", section_font()), local,
                              small_label("Only apps on this Mac can use Orvane.", Colour::secondary), lan,
                              small_label("Other devices on your home or office network can use Orvane.", Colour::secondary),
                              lan_row, row(8, {label("Service number", Font{13}, Colour::normal, "portLabel"), port})});

  // Local models.
  std::vector<Widget> models{label("Local Models", section_font())};
  const orvane_companion::HardwareInfo hw = s_.probeHardware ? s_.probeHardware() : orvane_companion::HardwareInfo{};
  if (!hw.supportsLocalInference) {
    models.push_back(small_label("Local models require Apple Silicon. Orvane can still route to cloud providers on this Mac.",
                                 Colour::tertiary, "noLocalInference"));
  } else {
    // Read from the store and not from prefs_, so a form rebuilt after the wizard lists models
    // installed since this object was made.
    const Preferences current = PreferencesStore::load();
    if (current.installedModelIds.empty()) {
      models.push_back(small_label("No local model installed.", Colour::secondary, "noModels"));
    }
    for (const auto& id : current.installedModelIds) {
      const bool running = s_.modelRunning && s_.modelRunning(id);
      models.push_back(label(std::string(running ? "●" : "○") + "  " + id, Font{12}, Colour::normal, "status:" + id));
      // A model without an entry in a map gets that switch's default: draft mode and start on
      // launch are off, but the watchdog is on.
      const auto mtp = current.mtpEnabledByModel.find(id);
      Widget m = checkbox("mtp:" + id, "Use fast draft mode when available",
                          mtp != current.mtpEnabledByModel.end() && mtp->second);
      const auto wd = current.watchdogByModel.find(id);
      Widget w = checkbox("watchdog:" + id, "Restart automatically if it crashes",
                          wd == current.watchdogByModel.end() || wd->second);
      const auto sl = current.startOnLaunchByModel.find(id);
      Widget l = checkbox("launch:" + id, "Start when Orvane opens",
                          sl != current.startOnLaunchByModel.end() && sl->second);
      for (Widget* c : {&m, &w, &l}) c->font = Font{11};
      models.push_back(m);
      models.push_back(w);
      models.push_back(l);
    }
    Widget add = button(addModelButton, "Add a model…");
    add.small = true;
    models.push_back(add);
    models.push_back(spacer(8));
    models.push_back(label("Inference Server defaults", Font{12, Weight::medium}, Colour::secondary));
    const auto knob = [](const char* title, const char* id, const char* placeholder, const char* hint) {
      Widget name = label(title, Font{12});
      name.width = 110;
      Widget field = text_field(id, "", placeholder);
      field.font = Font{11, Weight::regular, true};
      field.width = 110;
      return row(8, {name, field, label(hint, Font{10}, Colour::tertiary)});
    };
    models.push_back(knob("Context size", ctxField, "catalog (e.g. 8192)", "larger values use more memory"));
    models.push_back(knob("GPU layers", gpuLayersField, "catalog (99 = all)", "advanced performance setting"));
    models.push_back(knob("Parallel slots", parallelField, "catalog (e.g. 2)", "concurrent request slots"));
    Widget apply = button(applyKnobsButton, "Apply & Restart Local Model");
    apply.small = true;
    models.push_back(apply);
  }

  Widget general = column(8, {label("General", section_font()),
                              checkbox(startOnLoginCheckbox, "Start Orvane at login", false),
                              checkbox(autoOpenCheckbox, "Open the console window on launch", false)});

  form_.set_root(column(18, {network, separator(), column(8, std::move(models)), separator(), general},
                        Insets{20, 24, 20, 24}));
}

void PreferencesWindow::bindFromPrefs() {
  form_.at(localOnlyRadio).on = prefs_.networkAccess == NetworkAccess::localOnly;
  form_.at(lanRadio).on = prefs_.networkAccess == NetworkAccess::lanReachable;
  const auto bound = s_.boundPort ? s_.boundPort() : std::nullopt;
  // The port in use wins over the saved one, and a saved 0 counts as unset. With no gateway
  // running, a saved 9000 shows 9000 and a saved 0 shows 8181.
  form_.at(portField).text = std::to_string(bound ? *bound : (prefs_.port != 0 ? prefs_.port : 8181));
  form_.at(startOnLoginCheckbox).on = prefs_.startOnLogin;
  form_.at(autoOpenCheckbox).on = prefs_.autoOpenConsole;
  // The three override fields exist only where local models are supported, hence find() and the
  // null tests. An unset override shows as empty text.
  if (Widget* f = form_.find(ctxField)) {
    f->text = prefs_.inferenceCtxSizeOverride ? std::to_string(*prefs_.inferenceCtxSizeOverride) : "";
  }
  if (Widget* f = form_.find(gpuLayersField)) {
    f->text = prefs_.inferenceNGPULayersOverride ? std::to_string(*prefs_.inferenceNGPULayersOverride) : "";
  }
  if (Widget* f = form_.find(parallelField)) {
    f->text = prefs_.inferenceParallelOverride ? std::to_string(*prefs_.inferenceParallelOverride) : "";
  }
  refreshLanUrlVisibility();
}

void PreferencesWindow::refreshLanUrlVisibility() {
  const bool lan = prefs_.networkAccess == NetworkAccess::lanReachable;
  form_.at(lanRow).visible = lan;
  if (lan) form_.at(lanUrlLabel).text = "Orvane is reachable from other devices on your network.";
}

void PreferencesWindow::networkChanged(const std::string& sender) {
  const bool to_lan = sender == lanRadio;
  // Asks only when the stored setting is not yet open to the network. With no alert service the
  // answer counts as button 1, Cancel, so access is not widened without a yes.
  if (to_lan && PreferencesStore::load().networkAccess != NetworkAccess::lanReachable) {
    orvane_ui::AlertSpec spec;
    spec.style = orvane_ui::AlertStyle::informational;
    spec.message = "Allow connections from other devices?";
    spec.informative = "Other devices on your network will be able to reach Orvane's API using your API key.";
    spec.buttons = {"Allow", "Cancel"};
    const auto answer = s_.alerts ? s_.alerts->run_modal(spec) : orvane_ui::AlertAnswer{1, {}};
    if (answer.button != 0) {
      // The click has already moved the selection, so both radios are set back here; nothing has
      // been saved at this point.
      form_.at(localOnlyRadio).on = true;
      form_.at(lanRadio).on = false;
      if (window_) window_->refresh();
      return;
    }
  }
  save([&](Preferences& p) { p.networkAccess = to_lan ? NetworkAccess::lanReachable : NetworkAccess::localOnly; });
  refreshLanUrlVisibility();
}

// Empty, malformed, too large or zero input leaves the saved port as it was, and the text stays in
// the field.
void PreferencesWindow::portChanged() {
  const std::string text = form_.at(portField).text;
  if (text.empty()) return;
  const auto port = parse_port_text(text);
  if (!port || *port == 0) return;
  save([&](Preferences& p) { p.port = *port; });
}

void PreferencesWindow::toggleStartOnLogin() {
  const bool on = form_.at(startOnLoginCheckbox).on;
  save([&](Preferences& p) { p.startOnLogin = on; });
}

void PreferencesWindow::toggleAutoOpen() {
  const bool on = form_.at(autoOpenCheckbox).on;
  save([&](Preferences& p) { p.autoOpenConsole = on; });
}

void PreferencesWindow::copyLanUrl() {
  const std::string text = form_.at(lanUrlLabel).text;
  const auto at = text.rfind("  ");
  std::string copied = text;
  if (at != std::string::npos) {
    // After the last run of two or more spaces.
    std::size_t end = at + 2;
    while (end < text.size() && text[end] == ' ') ++end;
    copied = text.substr(end);
  }
  if (s_.clipboard) s_.clipboard->set_text(copied);
}

// Takes the bare model id, since clicked() has cut off the prefix, unlike the two toggles below.
// The save has to come before the restart, which uses the preferences current at that time.
void PreferencesWindow::toggleMTP(const std::string& identifier, bool on) {
  if (identifier.empty()) return;
  save([&](Preferences& p) { p.mtpEnabledByModel[identifier] = on; });
  if (s_.kickstart) s_.kickstart(identifier);
}

void PreferencesWindow::toggleWatchdog(const std::string& identifier, bool on) {
  const std::string prefix = "watchdog:";
  // rfind with position 0 can match only at the beginning, so this is a prefix test; the id of
  // another kind of control is ignored.
  if (identifier.rfind(prefix, 0) != 0) return;
  const std::string id = identifier.substr(prefix.size());
  save([&](Preferences& p) { p.watchdogByModel[id] = on; });
}

void PreferencesWindow::toggleStartOnLaunch(const std::string& identifier, bool on) {
  const std::string prefix = "launch:";
  if (identifier.rfind(prefix, 0) != 0) return;
  const std::string id = identifier.substr(prefix.size());
  save([&](Preferences& p) { p.startOnLaunchByModel[id] = on; });
}

void PreferencesWindow::applyEngineKnobs() {
  // A missing field reads as empty text, and text that does not parse becomes none, which clears
  // the override. "-1" is thus stored for GPU layers but clears the context size.
  const auto field = [&](const char* id) {
    const Widget* w = form_.find(id);
    return w ? w->text : std::string();
  };
  const auto ctx = parse_unsigned_override(field(ctxField));
  const auto gpu = parse_signed_override(field(gpuLayersField));
  const auto parallel = parse_unsigned_override(field(parallelField));
  save([&](Preferences& p) {
    p.inferenceCtxSizeOverride = ctx;
    p.inferenceNGPULayersOverride = gpu;
    p.inferenceParallelOverride = parallel;
  });
  // Comes after the save, so a model restarted here starts with the new values already stored.
  // Models that are not running are left alone.
  for (const auto& id : PreferencesStore::load().installedModelIds) {
    if (!s_.modelRunning || !s_.modelRunning(id)) continue;
    if (s_.stopModel) s_.stopModel(id);
    if (s_.sleep) s_.sleep(std::chrono::seconds(1));
    if (s_.startModel) s_.startModel(id);
  }
}

void PreferencesWindow::addModel() {
  const orvane_companion::HardwareInfo hw = s_.probeHardware ? s_.probeHardware() : orvane_companion::HardwareInfo{};
  // addWizard_ keeps the wizard alive after this method returns. Its callback empties window_
  // because that is what makes show() build the form again instead of bringing back the old one.
  addWizard_ = std::make_unique<WelcomeWizard>(
      hw,
      [this] {
        // Rebuild so the local-models section lists the new model.
        if (window_) window_->hide();
        window_.reset();
        show();
      },
      s_.wizard);
  addWizard_->show();
}

void PreferencesWindow::clicked(const std::string& id) {
  const Widget* w = form_.find(id);
  const bool on = w && w->on;
  if (id == localOnlyRadio || id == lanRadio) {
    // A radio turning off is not a choice.
    if (on) networkChanged(id);
  } else if (id == startOnLoginCheckbox) {
    toggleStartOnLogin();
  } else if (id == autoOpenCheckbox) {
    toggleAutoOpen();
  } else if (id == lanCopyButton) {
    copyLanUrl();
  } else if (id == applyKnobsButton) {
    applyEngineKnobs();
  } else if (id == addModelButton) {
    addModel();
  } else if (id.rfind("mtp:", 0) == 0) {
    toggleMTP(id.substr(4), on);
  } else if (id.rfind("watchdog:", 0) == 0) {
    toggleWatchdog(id, on);
  } else if (id.rfind("launch:", 0) == 0) {
    toggleStartOnLaunch(id, on);
  }
  if (window_) window_->refresh();
}

void PreferencesWindow::activated(const std::string& id) {
  if (id == portField) portChanged();
}

// window_ stays set after hiding, so the next show() skips building and binding, and text typed
// but not applied is still there.
bool PreferencesWindow::should_close() {
  if (window_) window_->hide();
  return false;
}

} // namespace orvane_desktop
