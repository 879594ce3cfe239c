// The real GTK windows on a virtual display: titles, sizes, loaded
// addresses and recorded effects; every window leaves a screenshot.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "companion/app/src/preferences.hpp"
#include "companion/desktop/src/preferences_window.hpp"
#include "companion/desktop/src/welcome_window_controller.hpp"
#include "companion/desktop/src/welcome_wizard.hpp"
#include "companion/gtk/src/form_window.hpp"
#include "companion/gtk/src/glib_main_loop.hpp"
#include "companion/gtk/src/gtk_ui.hpp"
#include "companion/gtk/src/status_item.hpp"
#include "companion/ui/testing/headless.hpp"
#include "display_session.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/process.hpp"

namespace orvane_gtk {
namespace {

using namespace std::chrono_literals;
using testing::pump;
using testing::save_screenshot;

// Waits, letting GTK run, until `done` holds or the time runs out.
template <typename F>
bool pump_until(F done, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before each 50 ms pump and once more after the deadline, so a result
  // that arrives during the last pump still counts, and a limit of zero still tests once.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    pump(50);
  }
  return done();
}

std::pair<int, int> window_size(GtkWidget* window) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  return {w, h};
}

std::string label_text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

// Each test gets its own fixture, with HOME moved to its temporary directory before the body runs,
// so that settings looked up through HOME start out empty. `recorded` takes the place of alerts,
// clipboard, panels and workspace: tests script its answers beforehand and read back what was
// asked of it, while `windows` creates real GTK windows.
class GtkWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  orvane_test::TempDir home;
  std::shared_ptr<GlibMainLoop> loop = std::make_shared<GlibMainLoop>();
  std::shared_ptr<orvane_ui::HeadlessUi> recorded = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<GtkFormWindows> windows = std::make_shared<GtkFormWindows>();
};

TEST_F(GtkWindowsTest, MainLoopRunsPostedDelayedAndRepeatingTasks) {
  std::atomic<int> posted{0};
  int repeats = 0;
  bool cancelled_ran = false;
  // The task is posted from a second thread but has to run on the loop's own: `posted` becomes 1
  // there and -1 on any other thread. Joining first is fine, since posting does not wait for the
  // task, which runs once the loop is pumped.
  std::thread other([&] { loop->post([&] { posted = loop->is_current() ? 1 : -1; }); });
  other.join();
  auto handle = loop->repeat(20ms, [&] { ++repeats; });
  auto never = loop->post_after(50ms, [&] { cancelled_ran = true; });
  // Cancelled before the loop has been pumped at all, so the task has had no chance to run.
  never.cancel();
  ASSERT_TRUE(pump_until([&] { return posted != 0 && repeats >= 3; }));
  handle.cancel();
  // One more repeat is tolerated after cancelling. The 150 ms pump would fit about seven at 20 ms
  // each, so a repeat that kept going would show, and it also carries the test past the 50 ms at
  // which the cancelled task was due.
  const int seen = repeats;
  pump(150);
  EXPECT_EQ(posted, 1);
  EXPECT_LE(repeats, seen + 1);
  EXPECT_FALSE(cancelled_ran);
}

TEST_F(GtkWindowsTest, PreferencesWindow) {
  orvane_companion::PreferencesStore::update([](auto& p) { p.installedModelIds = {"qwen3-4b"}; });
  orvane_desktop::PreferencesServices s;
  s.alerts = recorded;
  s.clipboard = recorded;
  s.windows = windows;
  // The port field is expected to show this value, "8182", when the window opens.
  s.boundPort = [] { return std::optional<std::uint16_t>(8182); };
  s.probeHardware = [] {
    orvane_companion::HardwareInfo hw;
    hw.supportsLocalInference = true;
    return hw;
  };
  s.modelRunning = [](const std::string&) { return false; };
  orvane_desktop::PreferencesWindow prefs(s);
  prefs.show();
  GtkWidget* window = native_window(*prefs.window());
  ASSERT_NE(window, nullptr);
  // Mapping happens while the loop runs, so the size and the screenshot are only meaningful after
  // this wait.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Orvane Preferences");
  const auto [w, h] = window_size(window);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 520);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(native_widget(*prefs.window(), "portField"))), "8182");
  EXPECT_FALSE(gtk_widget_get_visible(native_widget(*prefs.window(), "lanRow")));
  EXPECT_FALSE(save_screenshot(window, "preferences").empty());

  // The user turns "Open the console window on launch" off.
  GtkWidget* auto_open = native_widget(*prefs.window(), "autoOpenCheckbox");
  // A click toggles the box, so it must start out active for the click to mean "off". The
  // preference is loaded right after the click without pumping, which requires the handler to save
  // before it returns.
  ASSERT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(auto_open)));
  gtk_button_clicked(GTK_BUTTON(auto_open));
  EXPECT_FALSE(orvane_companion::PreferencesStore::load().autoOpenConsole);

  // Types a port and presses Return.
  GtkWidget* port = native_widget(*prefs.window(), "portField");
  gtk_entry_set_text(GTK_ENTRY(port), "8300");
  // "activate" is the signal a GtkEntry emits for Return; setting the text alone does not send it.
  g_signal_emit_by_name(port, "activate");
  EXPECT_EQ(orvane_companion::PreferencesStore::load().port, 8300);

  // Chooses "Local Network"; the scripted answer allows it.
  recorded->script_answer({0, {}});
  gtk_button_clicked(GTK_BUTTON(native_widget(*prefs.window(), "lanRadio")));
  EXPECT_EQ(orvane_companion::PreferencesStore::load().networkAccess, orvane_companion::NetworkAccess::lanReachable);
  pump(100);
  EXPECT_TRUE(gtk_widget_get_visible(native_widget(*prefs.window(), "lanRow")));
  EXPECT_EQ(label_text(native_widget(*prefs.window(), "lanUrlLabel")),
            "Orvane is reachable from other devices on your network.");

  // The close button only hides it.
  gtk_window_close(GTK_WINDOW(window));
  // gtk_window_close only queues the delete event, so the loop has to run before the window can
  // react to it.
  pump(100);
  EXPECT_TRUE(prefs.hasWindow());
  EXPECT_FALSE(gtk_widget_get_visible(window));
}

TEST_F(GtkWindowsTest, WizardFirstPage) {
  orvane_companion::HardwareInfo hw;
  hw.supportsLocalInference = true;
  hw.totalRamGB = 32;
  orvane_desktop::WizardServices s;
  s.alerts = recorded;
  s.windows = windows;
  // Counts calls instead of setting a flag, so a completion callback that fired twice would fail
  // the test too.
  int finished = 0;
  orvane_desktop::WelcomeWizard wizard(hw, [&] { ++finished; }, s);
  wizard.show();
  GtkWidget* window = native_window(*wizard.window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Welcome to Orvane");
  const auto [w, h] = window_size(window);
  EXPECT_EQ(w, 560);
  EXPECT_EQ(h, 460);
  EXPECT_EQ(label_text(native_widget(*wizard.window(), "title")), "Run AI models on this Mac?");
  // The default button answers Return.
  EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(window)), native_widget(*wizard.window(), "chooseLocal"));
  EXPECT_FALSE(save_screenshot(window, "wizard-welcome").empty());

  // Takes the branch without local models; the same window stays open and its "title" label
  // changes to the next page's text.
  gtk_button_clicked(GTK_BUTTON(native_widget(*wizard.window(), "chooseProxyOnly")));
  pump(100);
  EXPECT_EQ(label_text(native_widget(*wizard.window(), "title")), "Using cloud providers");
  save_screenshot(window, "wizard-cloud");
  // Finishing calls the callback and drops the window within the click itself, as the checks below
  // run without pumping. `window` must not be used from here on.
  gtk_button_clicked(GTK_BUTTON(native_widget(*wizard.window(), "finishButton")));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(wizard.hasWindow());
  EXPECT_TRUE(orvane_companion::PreferencesStore::load().firstRunComplete);
}

TEST_F(GtkWindowsTest, MasterPasswordWindowRunsModallyAndClosesWithQuit) {
  using Controller = orvane_desktop::WelcomeWindowController;
  Controller::Deps deps;
  deps.alerts = recorded;
  deps.panels = recorded;
  deps.main = loop;
  // Stands in for creating a vault: whatever password is passed, it reports a fresh one with a
  // recovery phrase of 24 equal words, so no real vault is needed.
  deps.bootstrap = [](std::string_view) {
    return orvane_vault::VaultBootResult::created_fresh(std::vector<std::string>(24, "abandon"));
  };
  // GLib returns null when no download directory is configured, hence the fallback below the
  // temporary home.
  deps.downloadsDir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) ? g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)
                                                                         : home / "Downloads";
  Controller controller(Controller::Mode::security(), deps);
  const std::string target = home / "recovery.txt";
  // The save panel's answer is queued in advance; saveRecoveryFile, called further down, gets this
  // path instead of opening a dialog.
  recorded->script_save_panel(target);

  std::string title, strength, match;
  bool save_enabled = false, primary_after_save = false;
  int width = 0;
  std::string shot;
  GtkWidget* seen = nullptr;
  // Plays the user while the modal loop runs.
  loop->post_after(300ms, [&] {
    // controller.run below blocks until the window closes, so these steps are scheduled before it
    // and run inside its loop. They only collect values into the outer variables; the expectations
    // follow once run has returned.
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      const char* t = gtk_window_get_title(GTK_WINDOW(w));
      if (gtk_widget_get_visible(w) && t && std::string(t) == "Orvane") seen = w;
    }
    // Frees the list alone; the windows in it are not owned by the caller.
    g_list_free(tops);
    if (!seen) return;
    title = gtk_window_get_title(GTK_WINDOW(seen));
    width = window_size(seen).first;
    // Find the form's widgets through the toolkit: type into both fields.
    std::vector<GtkWidget*> entries;
    // Collects entries in the order the containers list their children, so the password field is
    // expected at index 0 and its confirmation at index 1.
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
      if (GTK_IS_ENTRY(w)) entries.push_back(w);
      if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    };
    walk(seen);
    if (entries.size() < 2) return;
    // Setting the text emits "changed" just as typing does, so the form's labels and the save
    // button are up to date when they are read below. Equal text in both fields is what yields
    // "Passwords match."
    gtk_entry_set_text(GTK_ENTRY(entries[0]), "Abcdefgh1!xy");
    gtk_entry_set_text(GTK_ENTRY(entries[1]), "Abcdefgh1!xy");
    strength = controller.form().at(Controller::strengthLabel).text;
    match = controller.form().at(Controller::matchLabel).text;
    save_enabled = controller.form().at(Controller::saveButton).enabled;
    shot = save_screenshot(seen, "master-password");
    // The primary button is read only after this call, since saving the recovery file is the step
    // expected to enable it.
    controller.saveRecoveryFile();
    primary_after_save = controller.form().at(Controller::primaryButton).enabled;
    // Closing the window ends the modal run, and the outcome has to be `quit` rather than a
    // finished setup.
    gtk_window_close(GTK_WINDOW(seen));
  });
  const auto outcome = controller.run(*windows);
  EXPECT_EQ(title, "Orvane");
  EXPECT_GE(width, 520);
  EXPECT_EQ(strength, "Acceptable.");
  EXPECT_EQ(match, "Passwords match.");
  EXPECT_TRUE(save_enabled);
  EXPECT_TRUE(primary_after_save);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_FALSE(shot.empty());
  EXPECT_EQ(outcome.kind, Controller::Outcome::Kind::quit);
}

TEST_F(GtkWindowsTest, AlertWithTextFieldAnswersButtonAndText) {
  auto ui = std::make_shared<GtkUi>(loop);
  orvane_ui::AlertAnswer answer;
  // Scheduled before run_modal, which blocks until the dialog gets a response; the 300 ms leave
  // time for it to appear.
  loop->post_after(300ms, [&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      // Picks the alert by its widget type, so other top-level windows left in the process are not
      // touched.
      if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
      std::function<void(GtkWidget*)> walk = [&](GtkWidget* c) {
        if (GTK_IS_ENTRY(c)) gtk_entry_set_text(GTK_ENTRY(c), "RESET");
        if (GTK_IS_CONTAINER(c)) {
          GList* kids = gtk_container_get_children(GTK_CONTAINER(c));
          for (GList* k = kids; k; k = k->next) walk(GTK_WIDGET(k->data));
          g_list_free(kids);
        }
      };
      walk(w);
      save_screenshot(w, "alert-text-field");
      // The response id is the index of the button in spec.buttons: 0 means "Wipe and continue"
      // and comes back as answer.button. The text has to be entered before this, as the response
      // ends the dialog.
      gtk_dialog_response(GTK_DIALOG(w), 0);
    }
    g_list_free(tops);
  });
  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::warning;
  spec.message = "<b>Reset?</b>";  // shown as it stands, never as markup
  spec.informative = "Type RESET to continue.";
  spec.buttons = {"Wipe and continue", "Quit"};
  spec.text_field_placeholder = "RESET";
  answer = ui->run_modal(spec);
  EXPECT_EQ(answer.button, 0u);
  EXPECT_EQ(answer.text, "RESET");
}

struct RecordingDelegate : orvane_ui::WebWindowDelegate {
  void decide_policy(const orvane_ui::NavigationAction& action, const orvane_ui::DecisionHandler& decide) override {
    // The lock is still held while `decide` runs, so the handler must not lead back into
    // decide_policy or copy() on this thread.
    std::lock_guard lock(mutex);
    actions.push_back(action);
    const bool local = action.url.rfind("http://127.0.0.1:", 0) == 0 || action.url.rfind("about:", 0) == 0;
    decide(local ? orvane_ui::NavigationDecision::allow : orvane_ui::NavigationDecision::cancel);
  }
  // Returns a snapshot, so callers can loop over it while further navigations are being recorded.
  std::vector<orvane_ui::NavigationAction> copy() {
    std::lock_guard lock(mutex);
    return actions;
  }
  std::mutex mutex;
  std::vector<orvane_ui::NavigationAction> actions;
};

TEST_F(GtkWindowsTest, WebWindowAsksThePolicyForEveryNavigationAndOpensNoSecondView) {
  orvane_test::FakeUpstream page;
  // The script's timers set the order the test relies on: two window.open calls at 100 and 150 ms,
  // then the orvane: navigation at 300 ms. The link itself is never clicked.
  page.on("GET", "/", orvane_test::Reply::text(200, R"(<html><body style="margin:0">
    <a id="out" href="http://127.0.0.1:1/elsewhere" target="_blank"
       style="display:block;width:100%;height:600px;background:#dde">Console</a>
    <script>
      setTimeout(function () { window.open('http://127.0.0.1:1/elsewhere', '_blank'); }, 100);
      setTimeout(function () { window.open('file:///etc/passwd', '_blank'); }, 150);
      setTimeout(function () { window.location.href = 'orvane://check-for-updates'; }, 300);
    </script>
  </body></html>)", "text/html"));
  GtkUiOptions options;
  options.disable_web_sandbox = true;
  // Addresses handed to the desktop's browser land in `recorded` instead of opening anything.
  options.workspace = recorded;
  // No user clicks here: let the page's script ask for new windows.
  options.script_may_open_windows = true;
  auto ui = std::make_shared<GtkUi>(loop, options);
  // Declared before the window, so it is destroyed after it and stays valid for late policy
  // questions.
  RecordingDelegate delegate;
  orvane_ui::WebWindowSpec spec;
  spec.title = "Orvane";
  spec.width = 1100;
  spec.height = 720;
  spec.resizable = false;
  auto window = ui->make_web_window(spec, delegate);
  window->load({page.url("/"), true, 60});
  window->present();
  // Waits for the last of the scripted steps; once it has been seen, the earlier timers have fired
  // as well.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& a : delegate.copy()) {
      if (a.url == "orvane://check-for-updates") return true;
    }
    return false;
  }));
  pump(300);
  GtkWidget* native = native_window(*window);
  ASSERT_TRUE(pump_until([&] { return !recorded->opened_urls().empty(); }, 10s));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(native)), "Orvane");
  const auto [w, h] = window_size(native);
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 720);
  // The orvane: navigation was cancelled by the delegate, so the view still shows the original
  // page.
  EXPECT_EQ(window->current_url(), page.url("/"));
  const auto actions = delegate.copy();
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[0].url, page.url("/"));
  EXPECT_EQ(actions.back().url, "orvane://check-for-updates");
  EXPECT_EQ(actions.back().source_url, page.url("/"));
  // Comparing the whole list proves two things: the http address went out exactly once, and the
  // file: address was not passed on.
  EXPECT_EQ(recorded->opened_urls(), std::vector<std::string>{"http://127.0.0.1:1/elsewhere"});
  save_screenshot(native, "web-window");
}

TEST(StatusItemIcons, EveryLookHasItsFile) {
  using orvane_desktop::IconLook;
  std::vector<IconLook> looks = {orvane_desktop::normal_icon(), orvane_desktop::badge_icon(),
                                 orvane_desktop::glow_icon(true), orvane_desktop::glow_icon(false),
                                 IconLook{false, false, orvane_desktop::Colour::red},
                                 IconLook{true, false, orvane_desktop::Colour::red}};
  // With the six looks above this makes fifteen; pulse steps 0 to 8 are covered, and looks that
  // share a file simply check it again.
  for (int k = 0; k < 9; ++k) looks.push_back(orvane_desktop::pulse_icon(k));
  for (const auto& look : looks) {
    const std::string file = std::string(ORVANE_ICONS_DIR) + "/" + icon_name(look) + ".svg";
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
  // The loop only shows that some file exists for each look; these two pin the mapping itself, so
  // a look that named another existing icon would be noticed.
  EXPECT_EQ(icon_name(orvane_desktop::pulse_icon(2)), "orvane-filled-green");
  EXPECT_EQ(icon_name(orvane_desktop::normal_icon()), "orvane-outline-template");
}

} // namespace
} // namespace orvane_gtk
