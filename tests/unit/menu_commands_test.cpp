// The menu commands against the fake shell: page zoom steps, navigation and
// history, open-in-browser, exact id matching, nothing without a main
// window, and update checks that are started and never waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "menu/commands.hpp"
#include "shell/updater_plugin.hpp"
#include "site/site.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "text/texts.hpp"

namespace talvo {
namespace {

using test::Call;
using namespace std::string_literals;

// The site is an https origin whose allowed hosts are that host and its "api." subdomain.
Site test_site() { return make_site("https://talvo.app", "https://talvo.app", {"talvo.app", "api.talvo.app"}); }

// A text that does not parse is reported as a test failure naming the text.
net::Url url(std::string_view text) {
  auto u = net::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

class MenuCommands : public ::testing::Test {
 protected:
  // Each test starts with a fresh English AppState at the default zoom, managed by the shell, and
  // one window labelled "main".
  MenuCommands() : state(std::make_shared<AppState>(test_site(), false)) {
    shell.manage_ptr(state);
    window = shell.add_window("main");
  }

  // Menu events arrive on the main thread.
  void press(const std::string& id) {
    // The id is captured by reference; handle_menu_event gets the same string the caller passed.
    shell.backend->on_main([&] { handle_menu_event(shell.app(), id); });
  }
  double zoom() { return state->zoom(); }
  void set_zoom(double z) {
    // The first callback ignores the current factor and returns z. The second does nothing, so the
    // state changes without any set_zoom call being logged.
    state->step_zoom([z](double) { return z; }, [](double) {});
  }
  // This collects the argument of each set_zoom call on "main", in order.
  std::vector<std::string> zoom_requests() {
    std::vector<std::string> out;
    for (const Call& c : shell.log->of("main"))
      if (c.op == "set_zoom") out.push_back(c.arg);
    return out;
  }

  test::FakeShell shell;
  std::shared_ptr<AppState> state;
  std::shared_ptr<test::FakeWindow> window;
};

TEST_F(MenuCommands, ZoomSequencesWalkTheLevelsAndStopAtTheEnds) {
  struct Case {
    double start;
    std::vector<std::string> presses;
    std::vector<double> factors;  // AppState.zoom after each press
  };
  // The nine levels are 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5 and 1.75, and pressing past
  // either end stays there. A factor within the tolerance of a level steps from that level: 1.2495
  // counts as 1.25 and goes to 1.5. Any other factor, such as 1.002 or 5.0, steps from 1.0, and
  // reset always gives 1.0.
  const Case cases[] = {
      {1.0, {"zoom_in", "zoom_in", "zoom_in", "zoom_in", "zoom_in"}, {1.1, 1.25, 1.5, 1.75, 1.75}},
      {1.0, {"zoom_out", "zoom_out", "zoom_out", "zoom_out", "zoom_out"}, {0.9, 0.8, 0.75, 0.67, 0.67}},
      {1.75, {"zoom_reset"}, {1.0}},
      {0.67, {"zoom_reset"}, {1.0}},
      {1.0, {"zoom_reset"}, {1.0}},
      {1.3, {"zoom_reset"}, {1.0}},
      {1.0005, {"zoom_in"}, {1.1}},  // within the tolerance of 1.0
      {0.9995, {"zoom_out"}, {0.9}},
      {1.002, {"zoom_in"}, {1.1}},  // matches no level: treated as 1.0
      {1.002, {"zoom_out"}, {0.9}},
      {1.2495, {"zoom_in"}, {1.5}},  // within the tolerance of 1.25
      {0.6705, {"zoom_out"}, {0.67}},
      {5.0, {"zoom_in", "zoom_out", "zoom_out"}, {1.1, 1.0, 0.9}},
      {1.1, {"zoom_out", "zoom_in", "zoom_reset"}, {1.0, 1.1, 1.0}},
  };
  for (const Case& c : cases) {
    shell.log->clear();
    set_zoom(c.start);
    std::vector<std::string> expected_requests;
    for (size_t i = 0; i < c.presses.size(); ++i) {
      press(c.presses[i]);
      EXPECT_DOUBLE_EQ(zoom(), c.factors[i]) << "from " << c.start << ", press " << i << " " << c.presses[i];
      std::ostringstream os;
      // The expected request is the factor printed with default stream formatting, so 1.0 becomes
      // "1" and 0.67 becomes "0.67".
      os << c.factors[i];
      expected_requests.push_back(os.str());
    }
    // Every press sets the factor on the web view, the ones at an end included.
    EXPECT_EQ(zoom_requests(), expected_requests) << "from " << c.start;
  }
}

TEST_F(MenuCommands, ZoomLevelIndexUsesTheStrictTolerance) {
  // Index 4 is 1.0, 0 is the lowest level and 8 the highest. A factor 0.0009 off a level still
  // matches, one 0.0011 off does not, and a non-matching factor gives default_zoom_index.
  EXPECT_EQ(zoom_level_index(1.0), 4u);
  EXPECT_EQ(zoom_level_index(1.0009), 4u);
  EXPECT_EQ(zoom_level_index(0.67), 0u);
  EXPECT_EQ(zoom_level_index(1.75), 8u);
  EXPECT_EQ(zoom_level_index(1.1011), default_zoom_index);  // 0.0011 away from 1.1
  EXPECT_EQ(zoom_level_index(0.0), default_zoom_index);
}

TEST_F(MenuCommands, NavigationHistoryAndReloadAskTheMainWebView) {
  // Each id produces exactly one call on "main". home and help_method navigate to fixed paths
  // under the site origin; back, forward and reload evaluate script. The reload script only
  // reloads while online and otherwise dispatches an offline event.
  const std::vector<std::pair<std::string, Call>> cases = {
      {"home", {"main", "navigate", "https://talvo.app/home"}},
      {"help_method", {"main", "navigate", "https://talvo.app/method"}},
      {"back", {"main", "eval", "history.back();"}},
      {"forward", {"main", "eval", "history.forward();"}},
      {"reload",
       {"main", "eval", "navigator.onLine ? location.reload() : window.dispatchEvent(new Event('offline'));"}},
  };
  for (const auto& [id, call] : cases) {
    shell.log->clear();
    press(id);
    EXPECT_EQ(shell.log->calls(), std::vector<Call>{call}) << id;
  }
  EXPECT_DOUBLE_EQ(zoom(), 1.0);
}

TEST_F(MenuCommands, OpenInBrowserOpensSitePagesAndOtherwiseTheSiteOrigin) {
  struct Case {
    std::optional<std::string> current;  // unset: the address cannot be read
    std::string opened;
  };
  // An address on the site or on an allowed host opens as it is, with the host lowercased. The
  // app's own page, plain http on an https site, a host that merely begins with the site's host,
  // about:blank and an unreadable address all open the site origin with a trailing slash.
  const Case cases[] = {
      {"talvo://localhost/index.html", "https://talvo.app/"},
      {"https://talvo.app/home?tab=2#top", "https://talvo.app/home?tab=2#top"},
      {"https://api.talvo.app/v1/status", "https://api.talvo.app/v1/status"},
      {"https://TALVO.app/x", "https://talvo.app/x"},
      {"http://talvo.app/home", "https://talvo.app/"},  // http while the site is https
      {"https://talvo.app.evil.example/", "https://talvo.app/"},
      {"about:blank", "https://talvo.app/"},
      {std::nullopt, "https://talvo.app/"},
  };
  for (const Case& c : cases) {
    shell.log->clear();
    window->set_current_url(c.current ? std::optional<net::Url>(url(*c.current)) : std::nullopt);
    press("open_in_browser");
    EXPECT_EQ(shell.log->of("opener"), (std::vector<Call>{{"opener", "open_url", c.opened}}))
        << (c.current ? *c.current : "(unreadable)");
    // Only the address is read; the page itself is left alone.
    EXPECT_EQ(shell.log->of("main"), (std::vector<Call>{{"main", "url", ""}}));
  }
}

TEST_F(MenuCommands, AFailingOpenerIsIgnored) {
  // The opener now returns an error. The next command must still run, and open_url is attempted
  // only once.
  shell.backend->open_url_result = [](const std::string&) -> Status { return Error{"no handler"}; };
  press("open_in_browser");
  press("home");
  EXPECT_EQ(shell.log->of("opener").size(), 1u);
  EXPECT_EQ(shell.log->of("main").back(), (Call{"main", "navigate", "https://talvo.app/home"}));
}

TEST_F(MenuCommands, IdsAreComparedExactly) {
  // Matching is exact: any difference in case, surrounding whitespace, a trailing newline or NUL
  // (the s suffix keeps the NUL in "back\0"), a hyphen for an underscore, or a missing or extra
  // letter makes the id unknown. Words such as "about" or "quit" that are not commands also do
  // nothing.
  const std::string near_misses[] = {
      "Home",
      "home ",
      " home",
      "HOME",
      "zoom_In",
      "zoom_in ",
      "zoom-in",
      "Reload",
      "reload\n",
      "back\0"s,
      "forward ",
      "Check_updates",
      "check_updates ",
      "open_in_Browser",
      "open_in_browser ",
      "help_method ",
      "",
      "zoom",
      "zoom_inn",
      "zoom_rese",
      "menu",
      "about",
      "quit",
  };
  for (const std::string& id : near_misses) {
    press(id);
    EXPECT_TRUE(shell.log->calls().empty()) << "id '" << id << "' did something";
  }
  EXPECT_DOUBLE_EQ(zoom(), 1.0);
  // No update check either: it would show its dialogs through the fake.
  EXPECT_FALSE(shell.log->wait_for([](const auto& calls) { return !calls.empty(); }, 300));
}

TEST_F(MenuCommands, WithoutAMainWindowNoCommandDoesAnything) {
  // Commands only look for the window labelled "main". With only "other" present, none of them
  // acts, check_updates included, and no dialog is shown.
  shell.backend->remove_window("main");
  shell.add_window("other");  // some other window is not the main one
  for (const char* id : {"home", "help_method", "back", "forward", "reload", "zoom_in", "zoom_out", "zoom_reset",
                         "check_updates", "open_in_browser"})
    press(id);
  EXPECT_DOUBLE_EQ(zoom(), 1.0);
  EXPECT_TRUE(shell.log->calls().empty());
  EXPECT_FALSE(shell.log->wait_for([](const auto& calls) { return !calls.empty(); }, 300));
  EXPECT_TRUE(shell.backend->dialogs().empty());
}

TEST_F(MenuCommands, OnceEntryBehavesLikeTheHandler) {
  // The once entry point gives the same result as one handle_menu_event press: one zoom step and
  // one set_zoom request.
  shell.backend->on_main([&] { handle_menu_event_once(shell.app(), "zoom_in"); });
  EXPECT_DOUBLE_EQ(zoom(), 1.1);
  EXPECT_EQ(zoom_requests(), std::vector<std::string>{"1.1"});
}

TEST_F(MenuCommands, EvalInMainIgnoresTheOutcome) {
  // eval_in_main logs one eval on the given window and returns nothing that would need checking.
  eval_in_main(*window, "1 + 1;");
  EXPECT_EQ(shell.log->of("main"), (std::vector<Call>{{"main", "eval", "1 + 1;"}}));
}

TEST(MenuUpdateCommand, TwoQuickUsesStartTwoIndependentInteractiveChecks) {
  // An updater without settings cannot prepare; an interactive check then
  // says so in a dialog of its own, which makes each started check visible.
  test::FakeShell shell{config::AppConfig{}};
  shell.manage_ptr(std::make_shared<AppState>(test_site(), false));
  // The updater gets a bundle path that does not exist and no settings.
  shell.core->plugins.push_back(std::make_unique<shell::UpdaterPlugin>("/nonexistent-bundle", std::nullopt));
  shell.add_window("main");

  // Both presses happen in the same main-thread turn. The checks run in the background, so their
  // dialogs are awaited through the log.
  shell.backend->on_main([&] {
    handle_menu_event(shell.app(), "check_updates");
    handle_menu_event(shell.app(), "check_updates");
  });
  auto dialogs = [](const std::vector<Call>& calls) {
    int n = 0;
    for (const Call& c : calls) n += c.target == "dialog";
    return n;
  };
  // The first wait needs at least two dialogs. The second finds no third within the wait, which
  // shows that each press started exactly one check and that neither was merged nor repeated.
  ASSERT_TRUE(shell.log->wait_for([&](const auto& calls) { return dialogs(calls) >= 2; }));
  EXPECT_FALSE(shell.log->wait_for([&](const auto& calls) { return dialogs(calls) > 2; }, 300));
  // Every dialog shows the English check_failed text because the AppState is English.
  for (const auto& d : shell.backend->dialogs()) EXPECT_EQ(d.message, ui_texts_en.check_failed);
  // The command leaves the page alone.
  EXPECT_TRUE(shell.log->of("main").empty());
}

}  // namespace
}  // namespace talvo
