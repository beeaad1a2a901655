// The set-up step: the page configuration text, its injection into the
// per-page script, and the one window "main" with its attributes and
// handlers; a failed window build is handed back to the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/setup_main_window.hpp"
#include "site/site.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "window/downloads.hpp"
#include "window/navigation.hpp"
#include "window/new_window.hpp"
#include "window/page_script.hpp"
#include "window/title.hpp"

namespace talvo {
namespace {

// The origin text is passed for both of make_site's first two arguments. The hosts are the
// origin's host (with any port) and the same host with "api." in front.
Site site_at(std::string_view origin) {
  auto host = net::Url::parse(origin)->host_with_port();
  return make_site(origin, origin, {host, "api." + host});
}

// The search resumes after the end of each match, so only non-overlapping occurrences count, e.g.
// "aa" is found twice in "aaaa".
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(PageConfig, JsonIsCompactSortedAndCarriesOriginAndLanguage) {
  struct Case {
    std::string_view origin;
    bool arabic;
    std::string_view json;
  };
  // The site value comes out normalised: the host is lowercased, a trailing slash is dropped, and
  // the scheme's default port (443 for https, 80 for http) is removed while 8443 and 8080 stay.
  // The keys come out sorted ("lang" before "site") with no spaces.
  const Case cases[] = {
      {"https://talvo.app", false, R"({"lang":"en","site":"https://talvo.app"})"},
      {"https://talvo.app", true, R"({"lang":"ar","site":"https://talvo.app"})"},
      {"https://talvo.app/", false, R"({"lang":"en","site":"https://talvo.app"})"},
      {"https://talvo.app:443", false, R"({"lang":"en","site":"https://talvo.app"})"},
      {"https://talvo.app:8443", true, R"({"lang":"ar","site":"https://talvo.app:8443"})"},
      {"https://TALVO.App", false, R"({"lang":"en","site":"https://talvo.app"})"},
      {"http://127.0.0.1:8080", false, R"({"lang":"en","site":"http://127.0.0.1:8080"})"},
      {"http://127.0.0.1:80", false, R"({"lang":"en","site":"http://127.0.0.1"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_config_json(site_at(c.origin), c.arabic), c.json) << c.origin;
    PageConfig pc = page_config(site_at(c.origin), c.arabic);
    EXPECT_EQ(pc.lang, c.arabic ? "ar" : "en");
    EXPECT_FALSE(pc.site.ends_with('/'));
  }
}

TEST(PageConfig, BothPlaceholdersOfThePageScriptAreFilledIn) {
  for (bool arabic : {false, true}) {
    const Site site = site_at("https://talvo.app");
    const std::string json = page_config_json(site, arabic);
    const std::string script = main_page_script(site, arabic);
    // ASSERT stops the test unless the template holds the placeholder exactly twice, because the
    // size check below assumes two replacements.
    ASSERT_EQ(count(page_script, "__TALVO_CONFIG__"), 2u);
    EXPECT_EQ(count(script, "__TALVO_CONFIG__"), 0u);
    EXPECT_EQ(count(script, json), 2u);
    // Each replacement swaps the placeholder's length for the JSON's length, so the script grows
    // by twice the difference. This also shows that nothing else in the template changed length.
    EXPECT_EQ(script.size(), page_script.size() + 2 * (json.size() - page_config_placeholder.size()));
    // The first line (a comment) carries the configuration and stays one line.
    const std::string first_line = script.substr(0, script.find('\n'));
    EXPECT_NE(first_line.find(json), std::string::npos);
    // rfind at position 0 only matches at the start, so this checks that the first line begins
    // with "//". Because the JSON holds no newline, the configuration stays inside that comment
    // line.
    EXPECT_EQ(first_line.rfind("//", 0), 0u);
  }
}

// The fixture is parameterised by the Arabic flag. Its constructor gives the shell a shared
// AppState for the site and that flag before any test builds the window.
class SetupMainWindow : public ::testing::TestWithParam<bool> {
 protected:
  SetupMainWindow() : site(site_at("https://talvo.app")) {
    shell.manage_ptr(std::make_shared<AppState>(site, GetParam()));
  }
  ~SetupMainWindow() override {
    // The window's handlers hold the application; let it go with the test.
    shell.backend->remove_window("main");
  }
  // The set-up runs through the fake backend's main-thread hook. Its status is captured by
  // reference and read after on_main returns.
  Status setup() {
    Status st;
    shell.backend->on_main([&] { st = setup_main_window(shell.app()); });
    return st;
  }

  Site site;
  test::FakeShell shell;
};

TEST_P(SetupMainWindow, BuildsExactlyOneMainWindowWithItsAttributes) {
  const bool arabic = GetParam();
  ASSERT_TRUE(setup().ok());
  // The backend log must hold exactly one call, build_window for "main", so no second window or
  // other backend operation is made.
  EXPECT_EQ(shell.log->of("backend"), (std::vector<test::Call>{{"backend", "build_window", "main"}}));
  auto w = shell.backend->fake_window("main");
  ASSERT_NE(w, nullptr);
  const shell::WindowOptions& s = w->options;
  EXPECT_EQ(s.label, "main");
  EXPECT_EQ(s.app_page, "index.html");
  EXPECT_EQ(s.title, "Talvo");
  ASSERT_TRUE(s.init_script.has_value());
  EXPECT_EQ(*s.init_script, main_page_script(site, arabic));
  EXPECT_NE(s.init_script->find(arabic ? R"("lang":"ar")" : R"("lang":"en")"), std::string::npos);
  // Both backgrounds must be the same opaque colour: red 10, green 11, blue 15, alpha 255.
  for (const auto& bg : {s.webview_background, s.window_background}) {
    ASSERT_TRUE(bg.has_value());
    EXPECT_EQ(bg->r, 10);
    EXPECT_EQ(bg->g, 11);
    EXPECT_EQ(bg->b, 15);
    EXPECT_EQ(bg->a, 255);
  }
  // The window starts at 1280 by 832 and cannot shrink below 900 by 600.
  EXPECT_EQ(s.inner_size, (std::optional<std::pair<double, double>>{{1280.0, 832.0}}));
  EXPECT_EQ(s.min_width, std::optional<double>(900.0));
  EXPECT_EQ(s.min_height, std::optional<double>(600.0));
  EXPECT_EQ(s.theme, shell::Theme::dark);
  EXPECT_TRUE(s.primary);
  EXPECT_TRUE(s.on_navigation && s.on_new_window && s.on_title_changed && s.on_download);
  // Building the window touches it no further.
  EXPECT_TRUE(shell.log->of("main").empty());
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, SetupMainWindow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "arabic" : "english"; });

// This is the same fixture under its own name, so its test can be instantiated with English alone.
class SetupMainWindowHandlers : public SetupMainWindow {};

TEST_P(SetupMainWindowHandlers, HandlersReachTheApplicationAndTheDownloadFolder) {
  // HOME points at a per-process temporary path only while setup runs, and is restored or unset
  // right after. Because of that, the download check below can only pass if the folder was fixed
  // at set-up time.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  const auto home = std::filesystem::temp_directory_path() / ("talvo-setup-" + std::to_string(::getpid()));
  ::setenv("HOME", home.c_str(), 1);
  Status st = setup();
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_TRUE(st.ok());
  auto w = shell.backend->fake_window("main");
  ASSERT_NE(w, nullptr);
  shell::WindowOptions& s = w->options;

  // Both flags start at the opposite of the expected result, so a handler that never ran fails the
  // checks.
  bool site_allowed = false, foreign_allowed = true;
  shell.backend->on_main([&] {
    site_allowed = s.on_navigation(*net::Url::parse("https://talvo.app/home"));
    foreign_allowed = s.on_navigation(*net::Url::parse("https://elsewhere.example/"));
    s.on_title_changed(*w, "Page title");
  });
  EXPECT_TRUE(site_allowed);
  EXPECT_FALSE(foreign_allowed);
  EXPECT_EQ(shell.log->of("main").back(), (test::Call{"main", "set_title", "Page title"}));

  // The download folder was resolved once, at set-up, from HOME.
  shell::DownloadEvent event{.kind = shell::DownloadEvent::Kind::requested,
                             .url = *net::Url::parse("https://talvo.app/report.pdf"),
                             .destination = "/somewhere/else/report.pdf",
                             .web_view_folder = std::nullopt,
                             .final_path = std::nullopt,
                             .success = false};
  bool allowed = false;
  shell.backend->on_main([&] { allowed = s.on_download(*w, event); });
  EXPECT_TRUE(allowed);
  // The file name report.pdf is kept and placed under the Downloads folder of the HOME that was in
  // effect at set-up.
  EXPECT_EQ(event.destination, home / "Downloads" / "report.pdf");
}

INSTANTIATE_TEST_SUITE_P(English, SetupMainWindowHandlers, ::testing::Values(false));

TEST_P(SetupMainWindow, AFailedWindowBuildIsReturned) {
  // With the injected build failure, its message comes back unchanged, no window named "main"
  // exists, and build_window is still the only backend call.
  shell.backend->fail_build_window = true;
  Status st = setup();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "injected failure: window build");
  EXPECT_EQ(shell.backend->fake_window("main"), nullptr);
  EXPECT_EQ(shell.log->of("backend"), (std::vector<test::Call>{{"backend", "build_window", "main"}}));
}

}  // namespace
}  // namespace talvo
