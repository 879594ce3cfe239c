/*
 * Implements the companion's user interface services on GTK, WebKitGTK and the session bus:
 * alerts, file panels, clipboard, links, toasts, web windows and progress windows. Alerts and file
 * panels block their caller in a nested GTK loop and return the answer, while web and progress
 * windows are objects that report back through a delegate or a callback. Toasts are handed to the
 * main loop first and live on timers there, holding the UI weakly so that it may go away before
 * them. Top-level windows share one quit shortcut, whose action must be installed before they are
 * created.
 */
#include "companion/gtk/src/gtk_ui.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "companion/platform/src/system_log.hpp"

namespace orvane_gtk {

using namespace std::chrono_literals;

namespace {

GtkMessageType message_type(orvane_ui::AlertStyle style) {
  switch (style) {
    case orvane_ui::AlertStyle::informational: return GTK_MESSAGE_INFO;
    case orvane_ui::AlertStyle::warning: return GTK_MESSAGE_WARNING;
    case orvane_ui::AlertStyle::critical: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// Puts the patterns into a single filter, so files of the given types appear together: "pdf"
// becomes "*.pdf". With no types no filter is added and the chooser shows every file.
void add_filters(GtkFileChooser* chooser, const std::vector<std::string>& types) {
  if (types.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  for (const auto& t : types) gtk_file_filter_add_pattern(filter, ("*." + t).c_str());
  gtk_file_chooser_add_filter(chooser, filter);
}

// Takes over the dialog: it blocks until the user answers, then destroys it. The result is empty
// on cancelling and also when the choice has no local file name. GTK allocates the name, so it is
// copied and freed.
std::optional<std::string> run_chooser(GtkWidget* dialog) {
  std::optional<std::string> out;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      out = std::string(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return out;
}

GtkWidget* message_label(const std::string& message) {
  GtkWidget* label = gtk_label_new(message.c_str());  // plain text
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

const char* accent(orvane_ui::NotificationStyle style) {
  switch (style) {
    case orvane_ui::NotificationStyle::info: return "#5856d6";
    case orvane_ui::NotificationStyle::success: return "#34c759";
    case orvane_ui::NotificationStyle::error: return "#ff3b30";
  }
  return "#5856d6";
}

// One action for the whole process, created at first use and empty until
// install_quit_accelerator() fills it.
std::function<void()>& quit_action() {
  static std::function<void()> action;
  return action;
}

// Built once and shared by the windows that attach it. The callback looks the action up when
// Ctrl+Q is pressed, so an action installed later replaces the earlier one without touching the
// group. TRUE tells GTK that the key has been dealt with.
GtkAccelGroup* quit_group() {
  static GtkAccelGroup* group = [] {
    GtkAccelGroup* g = gtk_accel_group_new();
    GClosure* closure = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType) -> gboolean {
                                         if (quit_action()) quit_action()();
                                         return TRUE;
                                       }),
                                       nullptr, nullptr);
    gtk_accel_group_connect(g, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, closure);
    return g;
  }();
  return group;
}

// Scheme names ignore case, so "HTTPS:" counts as web while "mailto:" and text without a colon do
// not. The character is taken as unsigned because tolower() is undefined for negative values.
bool lower_scheme_is_web(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
}

// One top-level window holding a WebKit view. Every policy question goes to
// the owner's delegate; new-window requests never open a second view.
class GtkWebWindow final : public orvane_ui::WebWindow {
 public:
  GtkWebWindow(const orvane_ui::WebWindowSpec& spec, orvane_ui::WebWindowDelegate& delegate, const GtkUiOptions& options,
               std::shared_ptr<orvane_ui::Workspace> workspace)
      : delegate_(delegate), workspace_(std::move(workspace)) {
    // An ephemeral manager keeps cookies and other site data in memory, so they vanish with the
    // window's context; the other kind uses WebKit's default folders on disk.
    WebKitWebsiteDataManager* data = spec.ephemeral_data_store ? webkit_website_data_manager_new_ephemeral()
                                                               : webkit_website_data_manager_new(nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the manager, so ours can go at once.
    g_object_unref(data);
    // WebKit accepts this setting only before the context starts a web process, so it has to come
    // ahead of the view.
    if (options.disable_web_sandbox) webkit_web_context_set_sandbox_enabled(context_, FALSE);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    // By default WebKit blocks window.open() calls that no user action caused. With this option
    // they arrive in on_create(), which still opens no second view.
    if (options.script_may_open_windows) {
      webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference keeps the pointer usable after gtk_widget_destroy() until the destructor
    // releases it.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    if (!spec.resizable) {
      // A window that cannot be resized takes its size from the request, not from the default
      // size, so the request is needed as well.
      gtk_widget_set_size_request(window_, spec.width, spec.height);
      gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    }
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    attach_quit_accelerator(window_);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (spec.transparent_title_bar) {
      // The strip that sits under the title bar on the original platform.
      GtkWidget* strip = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_widget_set_size_request(strip, -1, 30);
      gtk_box_pack_start(GTK_BOX(box), strip, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  }

  ~GtkWebWindow() override {
    *alive_ = false;
    // The timer and the signal handlers hold a raw pointer to this object and must be gone before
    // it is. The view is a child of the window and dies with it, so its handlers are disconnected
    // before the window is destroyed.
    if (timeout_) g_source_remove(timeout_);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(context_);
  }

  // Starts a navigation and gives it a time limit. Bypassing the cache empties it for this
  // window's whole context, not just for the one address.
  void load(const orvane_ui::LoadRequest& request) override {
    if (request.bypass_cache) {
      webkit_web_context_clear_cache(context_);
    }
    webkit_web_view_load_uri(view_, request.url.c_str());
    // A timer left from an earlier load would otherwise stop the new one. The limit is at least
    // one second, so a request with 0 gets 1.
    if (timeout_) g_source_remove(timeout_);
    timeout_ = g_timeout_add_seconds(static_cast<guint>(std::max(1, request.timeout_seconds)), on_timeout, this);
  }

  // Sets no time limit of its own; that is done in load().
  void reload() override { webkit_web_view_reload(view_); }

  std::string current_url() const override {
    // WebKit returns null until something has been loaded, which becomes an empty string here.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }

  void present() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void hide() override { gtk_widget_hide(window_); }

  bool is_visible() const override { return gtk_widget_get_visible(window_); }

  GtkWidget* native() const { return window_; }
  // Starts the script and does not wait. Without a callback its result and errors are dropped; -1
  // says that the text ends at its null character.
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // Returning G_SOURCE_REMOVE ends this timer, so its id is forgotten first; load() or the
    // destructor would otherwise remove a source that no longer exists.
    self->timeout_ = 0;
    if (webkit_web_view_is_loading(self->view_)) webkit_web_view_stop_loading(self->view_);
    return G_SOURCE_REMOVE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // WebKit reports a load as finished after a failure too, so the timer is cleared in both
    // cases.
    if (event == WEBKIT_LOAD_FINISHED && self->timeout_) {
      g_source_remove(self->timeout_);
      self->timeout_ = 0;
    }
  }

  // window.open() from a script arrives here without a policy question.
  // No second view, ever: a web address goes to the browser, anything else
  // is dropped.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // An absent address becomes an empty string, which has no web scheme and is therefore dropped.
    self->send_to_browser(uri ? uri : "");
    return nullptr;
  }

  void send_to_browser(const std::string& url) {
    if (lower_scheme_is_web(url) && workspace_) workspace_->open_url(url);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // FALSE leaves response decisions to WebKit. The remaining kinds are navigation decisions,
    // which the cast below relies on.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string url = uri ? uri : "";

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Ignored here, the request never reaches "create".
      webkit_policy_decision_ignore(decision);
      self->send_to_browser(url);
      return TRUE;
    }

    orvane_ui::NavigationAction nav;
    nav.url = url;
    // WebKitGTK does not say which frame navigates; the policy keeps every
    // frame on the console's own host, so the main frame's page asks.
    nav.main_frame = true;
    nav.source_url = self->current_url();
    // The delegate may answer after this handler has returned, so the decision needs a reference
    // until then. TRUE at the end tells WebKit that the answer comes from here.
    g_object_ref(decision);
    auto decided = std::make_shared<bool>(false);
    self->delegate_.decide_policy(nav, [decision, decided](orvane_ui::NavigationDecision d) {
      // A second answer is ignored: it would decide the same request again and release a reference
      // already given back.
      if (*decided) return;
      *decided = true;
      if (d == orvane_ui::NavigationDecision::allow) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      g_object_unref(decision);
    });
    return TRUE;
  }

  // The delegate can first refuse the closing; if it agrees, it is told that the window closes.
  // That call may drop the window, hence the copied flag. The window is merely hidden, and TRUE
  // stops GTK from destroying it, so present() can show it again.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const std::shared_ptr<bool> alive = self->alive_;
    if (!self->delegate_.window_should_close()) return TRUE;
    self->delegate_.window_will_close();
    if (*alive) gtk_widget_hide(self->window_);
    return TRUE;
  }

  // Held by reference, so the delegate must outlive the window.
  orvane_ui::WebWindowDelegate& delegate_;
  std::shared_ptr<orvane_ui::Workspace> workspace_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Source id of the running load limit, 0 when there is none; GLib gives out ids above zero.
  guint timeout_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A small fixed-size window with a heading, a bar, a detail line and a Cancel button. The owner
// feeds it text and progress, and it reports nothing but the Cancel click.
class GtkProgressWindow final : public orvane_ui::ProgressWindow {
 public:
  GtkProgressWindow(const orvane_ui::ProgressWindowSpec& spec, std::function<void()> on_cancel)
      : on_cancel_(std::move(on_cancel)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_widget_set_size_request(window_, spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    attach_quit_accelerator(window_);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 20);
    title_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(title_), 0);
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(title_), bold);
    pango_attr_list_unref(bold);
    bar_ = gtk_progress_bar_new();
    detail_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(detail_), 0);
    GtkWidget* cancel = gtk_button_new_with_label("Cancel");
    gtk_widget_set_halign(cancel, GTK_ALIGN_END);
    g_signal_connect(cancel, "clicked", G_CALLBACK(on_cancel_clicked), this);
    gtk_box_pack_start(GTK_BOX(box), title_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), detail_, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), cancel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // The title bar's close button hides the window without calling on_cancel_, so the work behind
    // it goes on.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }

  ~GtkProgressWindow() override {
    // The timer holds a bare pointer to the bar, which dies with the window, so it has to stop
    // first.
    if (pulse_) g_source_remove(pulse_);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void set_title_text(const std::string& text) override { gtk_label_set_text(GTK_LABEL(title_), text.c_str()); }
  void set_detail_text(const std::string& text) override { gtk_label_set_text(GTK_LABEL(detail_), text.c_str()); }
  void set_progress(double fraction) override {
    // Values outside the range are pulled in: 1.3 shows as a full bar and -0.2 as an empty one.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::clamp(fraction, 0.0, 1.0));
  }
  // Moves the bar ten times a second while animating. The id in pulse_ shows whether the timer
  // runs, so repeated calls with the same value neither start a second timer nor remove one twice.
  void set_indeterminate(bool animating) override {
    if (animating && !pulse_) {
      pulse_ = g_timeout_add(100, [](gpointer bar) -> gboolean {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
        return G_SOURCE_CONTINUE;
      }, bar_);
    } else if (!animating && pulse_) {
      g_source_remove(pulse_);
      pulse_ = 0;
    }
  }
  void present() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void close() override {
    // Without this the timer would go on moving the bar of a hidden window.
    set_indeterminate(false);
    gtk_widget_hide(window_);
  }

 private:
  // The window stays open after the click; hiding it is left to whoever owns it.
  static void on_cancel_clicked(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkProgressWindow*>(data);
    if (self->on_cancel_) self->on_cancel_();
  }

  std::function<void()> on_cancel_;
  GtkWidget* window_;
  GtkWidget* title_;
  GtkWidget* bar_;
  GtkWidget* detail_;
  guint pulse_ = 0;
};


} // namespace

void install_quit_accelerator(std::function<void()> quit) { quit_action() = std::move(quit); }

// GTK looks shortcuts up per window, so each window has to add the shared group. One created
// before an action is installed stays without the shortcut.
void attach_quit_accelerator(GtkWidget* window) {
  if (quit_action()) gtk_window_add_accel_group(GTK_WINDOW(window), quit_group());
}

GtkUi::GtkUi(std::shared_ptr<orvane_platform::MainLoop> main, GtkUiOptions options)
    : main_(std::move(main)), options_(options) {}

GtkUi::~GtkUi() = default;

// Shows an alert and blocks until it is answered, while a nested GTK loop keeps events flowing.
// Each button's response id is its index in the list, so a response of 0 or more is the answer
// itself. GTK's own responses, such as the one for closing, are negative.
orvane_ui::AlertAnswer GtkUi::run_modal(const orvane_ui::AlertSpec& spec) {
  // The texts go in as arguments to "%s", so a percent sign in a message is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(spec.style), GTK_BUTTONS_NONE,
                                             "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Orvane");
  if (!spec.informative.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.informative.c_str());
  }
  // Without any button there would be no index to answer with, so "OK" stands in; this also keeps
  // buttons.size() - 1 from wrapping around.
  const std::vector<std::string> buttons = spec.buttons.empty() ? std::vector<std::string>{"OK"} : spec.buttons;
  // GTK lays the buttons out from the right; added in reverse, the first
  // (the default) ends up rightmost as on other desktops.
  for (std::size_t i = buttons.size(); i-- > 0;) {
    // For "Delete" and "Cancel" this adds Cancel with id 1, then Delete with id 0. Testing before
    // the decrement lets the unsigned counter stop after 0.
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  GtkWidget* entry = nullptr;
  if (spec.text_field_placeholder) {
    entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), spec.text_field_placeholder->c_str());
    // Enter in the field then answers with the default button, index 0.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
    // gtk_dialog_run() shows the dialog but not children added to it, so the entry needs its own
    // call.
    gtk_widget_show(entry);
  }
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  orvane_ui::AlertAnswer answer;
  // Escape or the close button: the last button, the cancelling one.
  answer.button = response >= 0 ? static_cast<std::size_t>(response) : buttons.size() - 1;
  // Copied before the dialog and its entry are destroyed. The text is returned whichever button
  // was chosen.
  if (entry) answer.text = gtk_entry_get_text(GTK_ENTRY(entry));
  gtk_widget_destroy(dialog);
  return answer;
}

void GtkUi::post(const std::string& title, const std::string& body) {
  // The desktop's notification service over the session bus; none running
  // simply drops the notice.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The call is sent without waiting, and with no callback a failure goes unnoticed. The 0 asks
  // for a new notice rather than replacing one, and the final -1 leaves the display time to the
  // service. g_variant_new() uses up both builders, which stay empty here, so they need no
  // clearing.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Orvane", 0u, "", title.c_str(), body.c_str(), &actions,
                                       &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

// GTK cannot offer files and folders in one dialog. Folder mode is used when folders alone are
// allowed; if both are, the dialog picks files.
std::optional<std::string> GtkUi::run_open_panel(const orvane_ui::OpenPanelSpec& spec) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      spec.title.c_str(), nullptr,
      spec.can_choose_directories && !spec.can_choose_files ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  if (!spec.directory.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), spec.directory.c_str());
  if (!spec.message.empty()) gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialog), message_label(spec.message));
  add_filters(GTK_FILE_CHOOSER(dialog), spec.allowed_file_types);
  return run_chooser(dialog);
}

std::optional<std::string> GtkUi::run_save_panel(const orvane_ui::SavePanelSpec& spec) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(spec.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  // GTK asks before it accepts the name of an existing file, so the caller receives such a path
  // after the user has agreed.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!spec.directory.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), spec.directory.c_str());
  if (!spec.suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), spec.suggested_name.c_str());
  if (!spec.message.empty()) gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialog), message_label(spec.message));
  add_filters(GTK_FILE_CHOOSER(dialog), spec.allowed_file_types);
  return run_chooser(dialog);
}

void GtkUi::set_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Keeps the text available after the application quits, where a
  // clipboard manager runs.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

// Returns whether a handler was launched, not whether the page opened. A failure is logged here,
// so callers need not report it again.
bool GtkUi::open_url(const std::string& url) {
  GError* error = nullptr;
  // GIO hands the address to the default handler directly; no shell runs.
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) {
    orvane_platform::system_log().write(orvane_platform::SystemLogLevel::error, std::string("open url failed: ") + error->message);
    g_error_free(error);
  }
  return ok;
}

bool GtkUi::open_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // Building the URI through GIO escapes special characters, for example a space as %20, and
  // failures are then logged by open_url(). Both the string and the file object belong to us and
  // are released.
  char* uri = g_file_get_uri(file);
  const bool ok = open_url(uri);
  g_free(uri);
  g_object_unref(file);
  return ok;
}

// Touches no GTK itself: the texts are copied into a task and the toast is built on the main loop.
// The weak pointer drops a toast whose UI is gone by then, and it needs this object to be owned by
// a shared_ptr.
void GtkUi::present(const std::string& title, const std::string& message, orvane_ui::NotificationStyle style) {
  std::weak_ptr<GtkUi> weak = weak_from_this();
  main_->post([weak, title, message, style] {
    if (auto self = weak.lock()) self->show_toast(title, message, style);
  });
}

// Builds the toast, places it and leaves its removal to timers. Runs on the main loop, where
// present() has posted it.
void GtkUi::show_toast(const std::string& title, const std::string& message, orvane_ui::NotificationStyle style) {
  GdkDisplay* display = gdk_display_get_default();
  // Wayland lets no client place its windows: the notice goes to the
  // desktop's notifications instead.
  if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay") {
    post(title, message);
    return;
  }
  // A popup window bypasses the window manager, which would otherwise decorate it or choose its
  // place.
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_keep_above(GTK_WINDOW(panel), TRUE);
  // Keeps the toast from taking the keyboard away from what the user is typing in.
  gtk_window_set_accept_focus(GTK_WINDOW(panel), FALSE);
  gtk_widget_set_size_request(panel, 360, 112);
  gtk_widget_set_name(panel, "orvane-toast");

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rules = std::string("#orvane-toast { background-color: rgba(15,15,15,0.96); border: 1px solid ") +
                            accent(style) + "; border-radius: 10px; }"
                            " #orvane-toast-bar { background-color: " + accent(style) + "; }";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  // A provider added to a style context styles that widget alone and not its children, so the bar
  // needs it too. Both contexts hold references, which lets ours go afterwards.
  gtk_style_context_add_provider(gtk_widget_get_style_context(panel), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
  GtkWidget* bar = gtk_event_box_new();
  gtk_widget_set_name(bar, "orvane-toast-bar");
  gtk_widget_set_size_request(bar, 4, 112);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_margin_top(texts, 20);
  GtkWidget* t = gtk_label_new(title.c_str());
  gtk_label_set_xalign(GTK_LABEL(t), 0);
  gtk_label_set_ellipsize(GTK_LABEL(t), PANGO_ELLIPSIZE_END);
  gtk_widget_set_size_request(t, 320, 22);
  // Sizes are in Pango units, 14 * 1024 = 14336 for 14 points, and colours run to 65535, so the
  // title is white. The message below uses 45000, about 69 percent grey.
  PangoAttrList* ta = pango_attr_list_new();
  pango_attr_list_insert(ta, pango_attr_size_new(14 * PANGO_SCALE));
  pango_attr_list_insert(ta, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  pango_attr_list_insert(ta, pango_attr_foreground_new(65535, 65535, 65535));
  gtk_label_set_attributes(GTK_LABEL(t), ta);
  pango_attr_list_unref(ta);
  GtkWidget* m = gtk_label_new(message.c_str());
  gtk_label_set_xalign(GTK_LABEL(m), 0);
  gtk_label_set_line_wrap(GTK_LABEL(m), TRUE);
  // Bounds the line length; without a limit a long message would ask for a much wider panel than
  // the 360 px the placement counts on.
  gtk_label_set_max_width_chars(GTK_LABEL(m), 44);
  PangoAttrList* ma = pango_attr_list_new();
  pango_attr_list_insert(ma, pango_attr_size_new(12 * PANGO_SCALE));
  pango_attr_list_insert(ma, pango_attr_foreground_new(45000, 45000, 45000));
  gtk_label_set_attributes(GTK_LABEL(m), ma);
  pango_attr_list_unref(ma);
  gtk_box_pack_start(GTK_BOX(texts), t, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), m, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(panel), row);

  // Top right of the monitor's work area, 24 px in from both edges; every
  // toast sits at the same place.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may have no primary monitor, in which case the first one serves. With no monitor at
  // all the panel is shown without being moved.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The work area leaves out docks and bars. With x 0, y 27 and width 1920 the panel goes to x =
    // 1920 - 360 - 24 = 1536 and y = 27 + 24 = 51.
    gtk_window_move(GTK_WINDOW(panel), area.x + area.width - 360 - 24, area.y + 24);
  }
  gtk_widget_show_all(panel);
  ++visible_toasts_;

  std::weak_ptr<GtkUi> weak = weak_from_this();
  // The timers below hold a bare pointer, so this reference keeps it valid until one of their
  // paths destroys the panel and releases it.
  g_object_ref(panel);
  main_->post_after(3200ms, [weak, panel] {
    // Fade over 0.18 s in six steps, then close.
    auto step = std::make_shared<int>(0);
    // The repeating task has to cancel itself, but its handle exists only after repeat() has
    // returned. The shared slot lets the task find the handle once it is filled.
    auto handle = std::make_shared<orvane_platform::TaskHandle>();
    auto self = weak.lock();
    // Without the UI there is no loop to fade on, so the panel closes at once.
    if (!self) {
      gtk_widget_destroy(panel);
      g_object_unref(panel);
      return;
    }
    *handle = self->main_->repeat(30ms, [weak, panel, step, handle] {
      ++*step;
      // Opacity drops by a sixth per step: about 0.83 after the first, 0.5 after the third and 0
      // after the sixth.
      gtk_widget_set_opacity(panel, std::max(0.0, 1.0 - *step / 6.0));
      if (*step < 6) return;
      // The loop checks the cancel flag once this task returns, so it does not run again on the
      // destroyed panel.
      handle->cancel();
      gtk_widget_destroy(panel);
      g_object_unref(panel);
      if (auto s = weak.lock()) --s->visible_toasts_;
    });
  });
}

std::shared_ptr<orvane_ui::WebWindow> GtkUi::make_web_window(const orvane_ui::WebWindowSpec& spec,
                                                             orvane_ui::WebWindowDelegate& delegate) {
  std::shared_ptr<orvane_ui::Workspace> workspace = options_.workspace;
  // With no workspace in the options the UI opens links itself. The window then shares ownership
  // of the UI, and shared_from_this() throws unless a shared_ptr already owns it.
  if (!workspace) workspace = std::static_pointer_cast<orvane_ui::Workspace>(shared_from_this());
  return std::make_shared<GtkWebWindow>(spec, delegate, options_, std::move(workspace));
}

std::shared_ptr<orvane_ui::ProgressWindow> GtkUi::make_progress_window(const orvane_ui::ProgressWindowSpec& spec,
                                                                       std::function<void()> on_cancel) {
  return std::make_shared<GtkProgressWindow>(spec, std::move(on_cancel));
}

// Does nothing for a WebWindow of another implementation.
void run_page_script(orvane_ui::WebWindow& window, const std::string& script) {
  if (auto* gtk = dynamic_cast<GtkWebWindow*>(&window)) gtk->run_script(script);
}

// Null for a window of another implementation; otherwise borrowed, valid as long as the web window
// lives.
GtkWidget* native_window(orvane_ui::WebWindow& window) {
  auto* gtk = dynamic_cast<GtkWebWindow*>(&window);
  return gtk ? gtk->native() : nullptr;
}

} // namespace orvane_gtk
