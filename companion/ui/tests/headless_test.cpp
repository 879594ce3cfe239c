/*
 * Exercises the headless services and windows through the interfaces that application code uses,
 * then reads the recordings back. The pattern is to script replies or set up a delegate, make the
 * calls, and compare the lists. The web window tests share a delegate whose fields steer its
 * replies and log what it was asked.
 */
#include <gtest/gtest.h>

#include "companion/ui/testing/headless.hpp"

using namespace orvane_ui;

TEST(HeadlessUi, AnswersFromItsScriptThenWithTheDefaultButton) {
  HeadlessUi ui;
  // One answer is queued for two alerts, so the first call uses it up and the second falls back to
  // button 0 with no text. Button 1 is "Wipe" in the list below, counting from zero.
  ui.script_answer({1, "RESET"});
  const AlertAnswer first = ui.run_modal({AlertStyle::warning, "m", "i", {"Cancel", "Wipe"}, ""});
  EXPECT_EQ(first.button, 1u);
  EXPECT_EQ(first.text, "RESET");
  const AlertAnswer second = ui.run_modal({});
  EXPECT_EQ(second.button, 0u);
  EXPECT_EQ(second.text, "");
  // Both alerts are listed, whether or not the script had an answer for them.
  ASSERT_EQ(ui.alerts().size(), 2u);
  EXPECT_EQ(ui.alerts()[0].buttons, (std::vector<std::string>{"Cancel", "Wipe"}));
  ui.post("Updates not available yet", "body");
  ASSERT_EQ(ui.notices().size(), 1u);
  EXPECT_EQ(ui.notices()[0].title, "Updates not available yet");
}

namespace {

// Allows pages on one host and records what it was asked.
struct RecordingDelegate : WebWindowDelegate {
  std::vector<NavigationAction> asked;
  // While true, the delegate refuses to let the window close.
  bool keep_open = false;
  int will_close = 0;
  void decide_policy(const NavigationAction& action, const DecisionHandler& decide) override {
    asked.push_back(action);
    // Decides within the call, as navigate() requires, by comparing the start of the address.
    decide(action.url.starts_with("http://127.0.0.1") ? NavigationDecision::allow : NavigationDecision::cancel);
  }
  bool window_should_close() override { return !keep_open; }
  void window_will_close() override { ++will_close; }
};

} // namespace

TEST(HeadlessUi, PanelsClipboardWorkspaceAndToastsAreRecorded) {
  auto ui = std::make_shared<HeadlessUi>();
  // The bundle is built from the same object, so calls made through its services appear in the
  // lists of ui.
  const Ui services = Ui::from(ui);
  ui->script_open_panel("/tmp/a.gguf");
  EXPECT_EQ(services.panels->run_open_panel({"Choose", "msg", {"gguf"}}), "/tmp/a.gguf");
  EXPECT_EQ(services.panels->run_open_panel({}), std::nullopt);  // script empty: cancelled
  ui->script_save_panel(std::nullopt);
  EXPECT_EQ(services.panels->run_save_panel({"Save", "", "x.txt", {}, ""}), std::nullopt);
  // The cancelled panel counts too, because a request is recorded before its answer is looked up.
  ASSERT_EQ(ui->open_panels().size(), 2u);
  EXPECT_EQ(ui->open_panels()[0].allowed_file_types, std::vector<std::string>{"gguf"});
  EXPECT_EQ(ui->save_panels().at(0).suggested_name, "x.txt");

  services.clipboard->set_text("http://127.0.0.1:8181/v1");
  services.workspace->open_url("https://example.org/");
  services.workspace->open_path("/opt/app");
  services.toasts->present("T", "M", NotificationStyle::error);
  EXPECT_EQ(ui->clipboard_texts(), std::vector<std::string>{"http://127.0.0.1:8181/v1"});
  EXPECT_EQ(ui->opened_urls(), std::vector<std::string>{"https://example.org/"});
  EXPECT_EQ(ui->opened_paths(), std::vector<std::string>{"/opt/app"});
  EXPECT_EQ(ui->toasts(), (std::vector<HeadlessUi::Toast>{{"T", "M", NotificationStyle::error}}));
}

TEST(HeadlessWebWindow, LoadsAndPageNavigationsGoThroughThePolicy) {
  auto ui = std::make_shared<HeadlessUi>();
  RecordingDelegate delegate;
  auto window = ui->make_web_window({"Orvane", 1100, 720, false}, delegate);
  // The factory returns the plain interface; this second pointer to the same window adds the
  // test-only calls such as navigate().
  auto headless = ui->web_windows().at(0);
  window->load({"http://127.0.0.1:8181/", true, 60});
  EXPECT_EQ(window->current_url(), "http://127.0.0.1:8181/");
  // A load asks the policy exactly once.
  ASSERT_EQ(delegate.asked.size(), 1u);
  EXPECT_EQ(delegate.asked[0].source_url, "");  // the application's own load

  EXPECT_EQ(headless->navigate_from_page("https://example.org/"), NavigationDecision::cancel);
  // The refused address must not replace the current one, which is also what the policy was given
  // as the source.
  EXPECT_EQ(window->current_url(), "http://127.0.0.1:8181/");
  EXPECT_EQ(delegate.asked.back().source_url, "http://127.0.0.1:8181/");
  // An allowed subframe navigation leaves the main document alone.
  EXPECT_EQ(headless->navigate({"http://127.0.0.1:8181/frame", false, "http://127.0.0.1:8181/"}),
            NavigationDecision::allow);
  EXPECT_EQ(window->current_url(), "http://127.0.0.1:8181/");
  // Navigations played by the page are not loads, so only the application's request is listed.
  EXPECT_EQ(headless->loads().size(), 1u);
  EXPECT_TRUE(headless->loads()[0].bypass_cache);
}

TEST(HeadlessWebWindow, CloseAsksTheDelegate) {
  auto ui = std::make_shared<HeadlessUi>();
  RecordingDelegate delegate;
  // The first close attempt is vetoed and must change nothing; the second, after the veto is
  // lifted, must close and hide the window.
  delegate.keep_open = true;
  auto window = ui->make_web_window({}, delegate);
  window->present();
  ui->web_windows()[0]->user_close();
  EXPECT_FALSE(ui->web_windows()[0]->closed());
  EXPECT_EQ(delegate.will_close, 0);
  delegate.keep_open = false;
  ui->web_windows()[0]->user_close();
  EXPECT_TRUE(ui->web_windows()[0]->closed());
  EXPECT_FALSE(window->is_visible());
  // Still one after two attempts: the refused one sent no closing notice.
  EXPECT_EQ(delegate.will_close, 1);
}

TEST(HeadlessProgressWindow, RecordsItsControlsAndCancel) {
  auto ui = std::make_shared<HeadlessUi>();
  int cancels = 0;
  // The counter is captured by reference, so it has to outlive the window's use of the callback.
  auto window = ui->make_progress_window({}, [&] { ++cancels; });
  window->set_title_text("Downloading X…");
  window->set_detail_text("Starting…");
  window->set_progress(0.5);
  auto headless = ui->progress_windows().at(0);
  headless->press_cancel();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(headless->title_text(), "Downloading X…");
  EXPECT_EQ(headless->detail_text(), "Starting…");
  EXPECT_DOUBLE_EQ(headless->progress(), 0.5);
  // The window was made with an empty spec, so 440 is the spec's default width.
  EXPECT_EQ(headless->spec().width, 440);
}
