// The navigation policy: one table for the classification of URLs, then the
// actions carried out against the fake shell (what is opened, what replaces
// the current sign-in), and the new-window handler built on it.
#include "window/navigation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "window/new_window.hpp"

namespace talvo {
namespace {

using Kind = NavigationDecision::Kind;

// Parses a table row or test address into a net::Url; a text that does not parse is reported with
// the text itself, so the failing row can be found.
net::Url url(const std::string& text) {
  auto u = net::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// Expected decisions for rows that are not sign-ins; the provider and the two empty optionals are
// filler, because the loop compares only the kind unless the decision is native_signin.
NavigationDecision allow() { return {Kind::allow, SigninProvider::google, std::nullopt, std::nullopt}; }
NavigationDecision external() { return {Kind::open_external, SigninProvider::google, std::nullopt, std::nullopt}; }
NavigationDecision deny() { return {Kind::deny, SigninProvider::google, std::nullopt, std::nullopt}; }
// Builds an expected native sign-in. next and ref default to absent, which is also what the table
// expects when a query value is present but rejected.
NavigationDecision signin(SigninProvider p, std::optional<std::string> next = std::nullopt,
                          std::optional<std::string> ref = std::nullopt) {
  return {Kind::native_signin, p, std::move(next), std::move(ref)};
}

// The base that the next and ref rows extend with a query. On its own it is on the site's first
// host with no port, so it classifies as a Google sign-in.
const std::string google_authorize = "https://talvo.app/api/v1/auth/oauth/google/authorize";

TEST(Navigation, Classification) {
  const Site site = make_site("https://talvo.app", "https://talvo.app", {"talvo.app", "api.talvo.app"});
  const auto G = SigninProvider::google;
  // 512 bytes in all, a slash and 511 letters: the longest next kept. The row that appends one
  // more byte expects next to be dropped.
  const std::string next512 = "/" + std::string(511, 'n');
  // 64 bytes, the longest ref kept. One byte more and ref is dropped while the sign-in itself
  // still happens.
  const std::string ref64(64, 'r');
  struct Case {
    std::string url;
    NavigationDecision want;
  };
  const Case cases[] = {
      // App pages: exactly the shell's scheme on "localhost", nothing else.
      {"talvo://localhost/index.html", allow()},
      {"talvo://localhost/", allow()},
      {"talvo://localhost:8080/index.html", deny()},
      {"talvo://user@localhost/index.html", deny()},
      {"talvo://user:pw@localhost/index.html", deny()},
      {"talvo://:pw@localhost/index.html", deny()},
      {"talvo://other/index.html", deny()},
      {"talvo://LOCALHOST/index.html", deny()},
      {"talvo:index.html", deny()},
      {"http://localhost/index.html", external()},
      // Content without an address of its own.
      {"about:blank", allow()},
      {"about:srcdoc", allow()},
      {"data:text/html,<p>hi</p>", allow()},
      {"blob:https://talvo.app/5d3c1e8a", allow()},
      {"blob:https://api.talvo.app/5d3c1e8a", allow()},
      {"blob:https://evil.example/5d3c1e8a", deny()},
      {"blob:http://talvo.app/5d3c1e8a", deny()},
      {"blob:null/5d3c1e8a", deny()},
      {"blob:5d3c1e8a", deny()},
      // Site pages, and paths near the authorize pattern that still load.
      {"https://talvo.app/home", allow()},
      {"https://talvo.app:443/home", allow()},
      {"https://api.talvo.app/api/v1/me", allow()},
      {"https://talvo.app/api/v1/auth/oauth/google", allow()},
      {"https://talvo.app/api/v1/auth/oauth/google/", allow()},
      {"https://talvo.app/api/v1/auth/oauth/google/authorize/", allow()},
      {"https://talvo.app/api/v1/auth/oauth/google/authorize/x", allow()},
      {"https://talvo.app/api/v1/auth/oauth/Google/authorize", allow()},
      {"https://talvo.app/api/v1/auth/oauth/google/Authorize", allow()},
      {"https://talvo.app/api/v1/auth/oauth/github/authorize", allow()},
      {"https://talvo.app/api/v1/auth/oauth/native/authorize", allow()},
      {"https://talvo.app/api/v1/auth/oauth//google/authorize", allow()},
      {"https://talvo.app/api/v1/auth/oauth/google%2Fauthorize", allow()},
      {"https://talvo.app/api/v1/auth/oauth/%67oogle/authorize", allow()},
      {"https://talvo.app/API/v1/auth/oauth/google/authorize", allow()},
      {"https://talvo.app/x/api/v1/auth/oauth/google/authorize", allow()},
      // The authorize paths.
      {google_authorize, signin(G)},
      {"https://talvo.app/api/v1/auth/oauth/apple/authorize", signin(SigninProvider::apple)},
      {"https://talvo.app/api/v1/auth/oauth/microsoft/authorize", signin(SigninProvider::microsoft)},
      {"https://api.talvo.app/api/v1/auth/oauth/apple/authorize", signin(SigninProvider::apple)},
      {"https://TALVO.APP:443/api/v1/auth/oauth/google/authorize#frag", signin(G)},
      {"https://u:p@talvo.app/api/v1/auth/oauth/google/authorize", signin(G)},
      {"https://talvo.app/api/v1/auth/oauth/./google/authorize", signin(G)},
      {"https://talvo.app/api/v1/auth/oauth/google/authorize?", signin(G)},
      {"https://talvo.app:8443/api/v1/auth/oauth/google/authorize", external()},
      {"http://talvo.app/api/v1/auth/oauth/google/authorize", external()},
      // next: the first pair decides; decoded; one leading "/", no "\", at most 512 bytes.
      {google_authorize + "?next=/home", signin(G, "/home")},
      {google_authorize + "?next=/", signin(G, "/")},
      {google_authorize + "?next=%2Fhome", signin(G, "/home")},
      {google_authorize + "?next=/a+b%20c", signin(G, "/a b c")},
      {google_authorize + "?next=/m%3Fx%3D1%26y", signin(G, "/m?x=1&y")},
      {google_authorize + "?next=/%FF", signin(G, "/\xEF\xBF\xBD")},
      {google_authorize + "?next=//evil.example", signin(G)},
      {google_authorize + "?next=/%2Fevil.example", signin(G)},
      {google_authorize + "?next=%2F%2Fevil.example", signin(G)},
      {google_authorize + "?next=/a%5Cb", signin(G)},
      {google_authorize + "?next=/\\evil.example", signin(G)},
      {google_authorize + "?next=home", signin(G)},
      {google_authorize + "?next=https://evil.example/", signin(G)},
      {google_authorize + "?next=", signin(G)},
      {google_authorize + "?next", signin(G)},
      {google_authorize + "?next=" + next512, signin(G, next512)},
      {google_authorize + "?next=" + next512 + "n", signin(G)},
      {google_authorize + "?next=//x&next=/home", signin(G)},
      {google_authorize + "?next=/home&next=//x", signin(G, "/home")},
      {google_authorize + "?&&next=/home&", signin(G, "/home")},
      {google_authorize + "?NEXT=/home", signin(G)},
      {google_authorize + "#next=/home", signin(G)},
      // ref: the first pair decides; 1 to 64 token bytes after decoding.
      {google_authorize + "?ref=friend-2_x", signin(G, std::nullopt, "friend-2_x")},
      {google_authorize + "?ref=" + ref64, signin(G, std::nullopt, ref64)},
      {google_authorize + "?ref=" + ref64 + "r", signin(G)},
      {google_authorize + "?ref=", signin(G)},
      {google_authorize + "?ref=a.b", signin(G)},
      {google_authorize + "?ref=a+b", signin(G)},
      {google_authorize + "?ref=caf%C3%A9", signin(G)},
      {google_authorize + "?ref=a%2Db", signin(G, std::nullopt, "a-b")},
      {google_authorize + "?ref=bad.one&ref=good", signin(G)},
      {google_authorize + "?ref=good&next=/method&ref=bad.one", signin(G, "/method", "good")},
      // Everything else: web, mail and telephone addresses go to the system.
      {"https://evil.example/", external()},
      {"http://evil.example/x?y#z", external()},
      {"https://www.talvo.app/", external()},
      {"https://api.talvo.app:8443/", external()},
      {"mailto:help@talvo.app", external()},
      {"tel:+15551234567", external()},
      {"ftp://files.example/x", deny()},
      {"file:///etc/passwd", deny()},
      {"javascript:alert(1)", deny()},
      {"wss://talvo.app/socket", deny()},
      {"sms:+15551234567", deny()},
  };
  // Every row compares its kind. Provider, next and ref are compared only for sign-in rows,
  // because the other decisions carry filler in those fields.
  for (const auto& c : cases) {
    const NavigationDecision got = classify_navigation(site, url(c.url));
    EXPECT_EQ(got.kind, c.want.kind) << c.url;
    if (c.want.kind == Kind::native_signin) {
      EXPECT_EQ(got.provider, c.want.provider) << c.url;
      EXPECT_EQ(got.next, c.want.next) << c.url;
      EXPECT_EQ(got.ref, c.want.ref) << c.url;
    }
  }
}

// The application with its state over the fake shell. The site is a closed
// loopback port, so a spawned sign-in never leaves the machine.
class Policy : public ::testing::Test {
 protected:
  // The site is loopback port 1, with host entries written as host:port. manage_ptr gives the
  // state to the fake shell, so on_navigation and the others reach it through shell_.app(), as the
  // current_signin checks below rely on.
  Policy() {
    state_ = std::make_shared<AppState>(
        make_site("http://127.0.0.1:1", "http://127.0.0.1:1", {"127.0.0.1:1", "api.127.0.0.1:1"}), true);
    shell_.manage_ptr(state_);
  }
  // Only the opener's calls, in the order they were logged, picked from the shared call log.
  std::vector<test::Call> opened() const { return shell_.log->of("opener"); }

  test::FakeShell shell_;
  std::shared_ptr<AppState> state_;
};

TEST_F(Policy, ActionsOfEachDecision) {
  const auto app = shell_.app();
  // Allowed navigations answer true and denied ones false. None of these five touches the opener,
  // which the empty check below confirms.
  EXPECT_TRUE(on_navigation(app, url("talvo://localhost/index.html")));
  EXPECT_TRUE(on_navigation(app, url("http://127.0.0.1:1/home")));
  EXPECT_TRUE(on_navigation(app, url("about:blank")));
  EXPECT_FALSE(on_navigation(app, url("file:///etc/passwd")));
  // Any explicit port on the app scheme is denied, here 1 and 8080 in the table.
  EXPECT_FALSE(on_navigation(app, url("talvo://localhost:1/index.html")));
  EXPECT_TRUE(opened().empty());

  // An external address is refused in the webview (false) and handed to the opener. The expected
  // log shows it passed on normalised: the host is lowercased and the space becomes %20.
  EXPECT_FALSE(on_navigation(app, url("https://Example.com/a b?q=1#f")));
  EXPECT_FALSE(on_navigation(app, url("mailto:help@talvo.app")));
  const std::vector<test::Call> want = {{"opener", "open_url", "https://example.com/a%20b?q=1#f"},
                                        {"opener", "open_url", "mailto:help@talvo.app"}};
  EXPECT_EQ(opened(), want);

  // A failing system handler changes nothing about the answer.
  shell_.backend->open_url_result = [](const std::string&) { return Status(Error{"no handler"}); };
  EXPECT_FALSE(on_navigation(app, url("tel:+1555")));
  EXPECT_EQ(opened().size(), 3u);
  EXPECT_TRUE(shell_.log->of("main").empty());
}

TEST_F(Policy, EachSigninReplacesTheCurrentOneAndCancelsIt) {
  const auto app = shell_.app();
  shell_.add_window("main");
  const std::string auth = "http://127.0.0.1:1/api/v1/auth/oauth/google/authorize?next=/home";
  // No sign-in is in progress before the first authorize navigation.
  EXPECT_EQ(state_->current_signin(), nullptr);

  // The authorize address is refused in the webview, and a new, unset SigninCancel becomes the
  // current sign-in.
  EXPECT_FALSE(navigation_policy(app, url(auth)));
  std::shared_ptr<SigninCancel> first = state_->current_signin();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->is_set());

  // A second sign-in, for another provider, sets the first one's flag and takes its place with a
  // fresh, unset flag.
  EXPECT_FALSE(navigation_policy(app, url("http://127.0.0.1:1/api/v1/auth/oauth/apple/authorize")));
  std::shared_ptr<SigninCancel> second = state_->current_signin();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->is_set());
  EXPECT_FALSE(second->is_set());

  // Both sign-ins run with their own provider: the closed port makes each
  // fail its availability check and send the main window to the site's
  // sign-in page with an error (the cancelled one too, as it only looks at
  // its flag after a successful check). Waiting for that also keeps them
  // from outliving the test.
  auto reported = [](const std::vector<test::Call>& calls, const std::string& provider) {
    // True only when a single main-window navigate carries both the sign-in error path and this
    // provider, so the two reports cannot be confused.
    for (const auto& c : calls)
      if (c.target == "main" && c.op == "navigate" && c.arg.find("/signin?oauth_error=") != std::string::npos &&
          c.arg.find("provider=" + provider) != std::string::npos)
        return true;
    return false;
  };
  // Waits until both providers have reported, so neither background sign-in outlives the fixture.
  EXPECT_TRUE(shell_.log->wait_for(
      [&](const std::vector<test::Call>& calls) { return reported(calls, "google") && reported(calls, "apple"); },
      20000));

  // The authorize address itself is never handed to the system handler.
  for (const auto& c : opened()) EXPECT_EQ(c.arg.find("/authorize"), std::string::npos) << c.arg;
}

TEST_F(Policy, NewWindowRequests) {
  const auto app = shell_.app();
  // A size and position are set for the site-address requests, and the other requests pass empty
  // details. Every request is denied either way.
  const shell::WindowOpenDetails sized{std::pair{800.0, 600.0}, std::pair{10.0, 20.0}};

  // No main window: a site address is dropped.
  EXPECT_EQ(on_new_window(app, url("http://127.0.0.1:1/method"), sized), shell::WindowOpenAnswer::deny);
  EXPECT_TRUE(shell_.log->calls().empty());

  // add_window clears the log, so the expected list below starts after it.
  shell_.add_window("main");
  // Each request is denied as a new window; only the side effect differs. A site address navigates
  // the main window, external addresses go to the opener, and about:blank, the app page and ftp
  // leave no call.
  EXPECT_EQ(on_new_window(app, url("http://127.0.0.1:1/method"), sized), shell::WindowOpenAnswer::deny);
  EXPECT_EQ(on_new_window(app, url("about:blank"), {}), shell::WindowOpenAnswer::deny);
  EXPECT_EQ(on_new_window(app, url("talvo://localhost/index.html"), {}), shell::WindowOpenAnswer::deny);
  EXPECT_EQ(on_new_window(app, url("https://example.com/x"), {}), shell::WindowOpenAnswer::deny);
  EXPECT_EQ(on_new_window(app, url("mailto:a@example.com"), {}), shell::WindowOpenAnswer::deny);
  // Port 2 is not the site's port 1, so this loopback address counts as external and goes to the
  // opener.
  EXPECT_EQ(on_new_window(app, url("http://127.0.0.1:2/"), {}), shell::WindowOpenAnswer::deny);
  EXPECT_EQ(on_new_window(app, url("ftp://files.example/"), {}), shell::WindowOpenAnswer::deny);

  const std::vector<test::Call> want = {
      {"main", "navigate", "http://127.0.0.1:1/method"},
      {"opener", "open_url", "https://example.com/x"},
      {"opener", "open_url", "mailto:a@example.com"},
      {"opener", "open_url", "http://127.0.0.1:2/"},
  };
  // The whole log is compared, so any call made for about:blank, the app page or ftp would fail
  // here.
  EXPECT_EQ(shell_.log->calls(), want);
}

TEST_F(Policy, NewWindowForAnAuthorizeAddressNavigatesTheMainWindow) {
  // The main window's navigation then meets the policy, which starts the
  // sign-in; the handler itself only navigates.
  const auto app = shell_.app();
  shell_.add_window("main");
  const std::string auth = "http://127.0.0.1:1/api/v1/auth/oauth/microsoft/authorize";
  // Even an authorize address is only navigated in the main window. It is denied as a new window,
  // and its navigate is the first call logged.
  EXPECT_EQ(on_new_window(app, url(auth), {}), shell::WindowOpenAnswer::deny);
  ASSERT_FALSE(shell_.log->calls().empty());
  EXPECT_EQ(shell_.log->calls().front(), (test::Call{"main", "navigate", auth}));
  // The handler starts no sign-in itself. The fake main window's navigate does not run the policy,
  // so the current sign-in stays empty.
  EXPECT_EQ(state_->current_signin(), nullptr);
}

}  // namespace
}  // namespace talvo
