// The sign-in task end to end against the fake shell: a loopback service
// answers the providers request, a fake system browser follows the start
// address to the loopback listener, and the main window's calls show what
// reached it. Also the scripts' texts and the delivery's fallback rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "signin/callback_server.hpp"
#include "signin/pkce.hpp"
#include "signin/scripts.hpp"
#include "signin/signin.hpp"
#include "support/fake_shell.hpp"
#include "support/process_util.hpp"
#include "unit/signin_test_http_server.hpp"

namespace talvo {
namespace {

using talvo::test::connect_loopback;

using namespace std::chrono_literals;
using test::Call;

// Uses both '-' and '_', so the code must pass through the callback and into the script unaltered.
const std::string sample_code = "Zx9-_" + std::string(40, 'k');

// Keeps only the operation names, so tests can check the order of a window's calls without their
// arguments.
std::vector<std::string> ops(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (auto& c : calls) out.push_back(c.op);
  return out;
}

// Sends one request and returns the status line of the answer.
std::string browser_request(uint16_t port, const std::string& target) {
  // A failed connect is reported as the status "refused" instead of aborting, so a closed listener
  // shows up in the answers.
  int fd = connect_loopback(port);
  if (fd < 0) return "refused";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection, since the answer carries no length the loop
  // relies on.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Only the status line is kept, e.g. "HTTP/1.1 200 OK".
  return answer.substr(0, answer.find("\r\n"));
}

// The system browser: records the start address and, on its own thread,
// sends the callback requests it was told to.
struct FakeBrowser {
  // Set before the task runs and read by the browser thread without the lock.
  std::vector<std::string> targets;  // callback targets, in order
  bool fail_open = false;
  std::mutex mu;
  // Holds the last address given to open_url; port() and pair() dereference it, so they are only
  // valid after the task has opened the browser.
  std::optional<net::Url> start;
  std::vector<std::string> answers;
  std::vector<std::thread> threads;

  void install(test::FakeBackend& backend) {
    // Replaces the backend's open behaviour; returning Error stands for a machine with no usable
    // browser.
    backend.open_url_result = [this](const std::string& url) -> Status {
      auto parsed = net::Url::parse(url);
      {
        std::lock_guard lk(mu);
        // The address is recorded before fail_open is checked, so a test of the failed open can
        // still read the listener's port.
        start = parsed;
      }
      if (fail_open) return Error{"no browser"};
      uint16_t port = 0;
      // Takes the port from the "port" pair; if it appears twice, the last one wins.
      for (auto& [k, v] : parsed->query_pairs())
        if (k == "port") port = static_cast<uint16_t>(std::stoi(v));
      // One thread per open sends the targets in order on one connection each, so answers line up
      // with targets.
      threads.emplace_back([this, port] {
        for (const std::string& t : targets) {
          std::string a = browser_request(port, t);
          std::lock_guard lk(mu);
          answers.push_back(a);
        }
      });
      // Returns at once, before any callback is sent, so the task must already be listening on the
      // port it put in the address.
      return {};
    };
  }
  uint16_t port() {
    std::lock_guard lk(mu);
    for (auto& [k, v] : start->query_pairs())
      if (k == "port") return static_cast<uint16_t>(std::stoi(v));
    return 0;
  }
  std::string pair(const std::string& key) {
    std::lock_guard lk(mu);
    for (auto& [k, v] : start->query_pairs())
      if (k == key) return v;
    return {};
  }
  // Waits for the callback requests to finish (their answers arrive after
  // the server has already handed its outcome to the task).
  void finish() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  // Joining here keeps a thread from outliving the `this` it captured.
  ~FakeBrowser() { finish(); }
};

class SigninTaskTest : public ::testing::Test {
 protected:
  // The fake browser is installed before anything runs, so the task's open_url reaches it.
  void SetUp() override {
    browser.install(*shell.backend);
    window = shell.add_window("main");
    // The window starts on the API server's own origin, so delivery evaluates the script instead
    // of navigating away.
    window->set_current_url(net::Url::parse(api.url("/signin?next=%2Fhome")));
  }

  SigninRequest request(SigninProvider provider = SigninProvider::google) {
    // next and ref start empty; tests set them on the returned request before running it.
    SigninRequest r{shell.app(), site, std::nullopt, std::nullopt, cancel, false, provider};
    return r;
  }
  // block_on waits for the task to finish, so each assertion after run() sees every call it made.
  void run(SigninRequest r) { shell::block_on(run_native_signin(std::move(r))); }

  std::string failure(std::string_view code, SigninProvider p = SigninProvider::google) {
    return signin_failure_script(code, p);
  }

  // Declared first, so it is constructed before the server and shell and destroyed after them.
  test::EnvGuard env{test::proxy_vars};
  // Read by the server's handler thread; tests change it only between runs.
  int providers_status = 200;
  test::TestHttpServer api{[this](const test::TestRequest&, test::TestConnection& c) {
    // Only google and apple are listed, so microsoft counts as unavailable even with status 200.
    c.reply(providers_status, R"({"google":{"browser":true},"apple":{"browser":true}})", {}, "application/json");
  }};
  Site site = make_site(api.origin(), api.origin(), {api.origin().substr(7)});
  test::FakeShell shell;
  std::shared_ptr<test::FakeWindow> window;
  // Declared after the shell, so it is destroyed first and joins its threads while the shell still
  // exists.
  FakeBrowser browser;
  std::shared_ptr<SigninCancel> cancel = std::make_shared<SigninCancel>();
};

TEST_F(SigninTaskTest, CodeDeliversTheSuccessScriptWithTheMatchingVerifier) {
  // The favicon request comes first: it must get a 404 while the listener keeps waiting for the
  // real callback.
  browser.targets = {"/favicon.ico", "/oauth/callback?code=" + sample_code};
  SigninRequest r = request();
  r.next = "/projects/7";
  r.ref = "spring_24";
  run(std::move(r));

  // The start address: the provider's path and the pairs in order.
  ASSERT_TRUE(browser.start);
  EXPECT_EQ(browser.start->pathname(), "/api/v1/auth/oauth/google/native/start");
  std::vector<std::string> keys;
  for (auto& [k, v] : browser.start->query_pairs()) keys.push_back(k);
  // The pairs keep a fixed order, and ref comes last when the request carries one.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "code_challenge", "return", "port", "ref"}));
  EXPECT_EQ(browser.pair("ref"), "spring_24");
  // The answers arrive after the task has its outcome, so the threads must be joined before they
  // are read.
  browser.finish();
  EXPECT_EQ(browser.answers, (std::vector<std::string>{"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}));

  auto calls = shell.log->of("main");
  // The window is raised and focused, its URL is read to decide on delivery, and only then is the
  // script evaluated.
  ASSERT_EQ(ops(calls), (std::vector<std::string>{"unminimize", "show", "set_focus", "url", "eval"}));
  const std::string& script = calls.back().arg;
  // The verifier in the script is the one whose challenge went to the browser.
  const std::string marker = "code_verifier: \"";
  auto at = script.find(marker);
  ASSERT_NE(at, std::string::npos);
  // 43 characters after the marker is the verifier length checked in the PKCE test.
  const std::string verifier = script.substr(at + marker.size(), 43);
  EXPECT_EQ(pkce_challenge(verifier), browser.pair("code_challenge"));
  EXPECT_EQ(script, signin_success_script("google", api.url("/api/v1/auth/oauth/native/exchange"), sample_code, verifier,
                                          std::string("/projects/7")));
  // Served and closed: the port refuses from now on.
  EXPECT_EQ(connect_loopback(browser.port()), -1);
  EXPECT_TRUE(shell.log->of("dialog").empty());
}

TEST_F(SigninTaskTest, CallbackErrorDeliversThatCode) {
  browser.targets = {"/oauth/callback?error=denied"};
  run(request(SigninProvider::apple));
  auto calls = shell.log->of("main");
  ASSERT_FALSE(calls.empty());
  // The provider's error value is passed through as the failure code, together with the provider.
  EXPECT_EQ(calls.back(), (Call{"main", "eval", failure("denied", SigninProvider::apple)}));
}

TEST_F(SigninTaskTest, UnavailableDeliversUnavailableWithoutListenerOrBrowser) {
  // Both a 503 and a 404 from the providers request must give "unavailable" before any browser
  // opens. The log is cleared on each pass so only that run's calls count.
  for (int status : {503, 404}) {
    shell.log->clear();
    providers_status = status;
    run(request());
    EXPECT_TRUE(shell.log->of("opener").empty());
    auto calls = shell.log->of("main");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Call{"main", "eval", failure("unavailable")}));
  }
  // The provider's member says false too.
  shell.log->clear();
  providers_status = 200;
  run(request(SigninProvider::microsoft));
  EXPECT_TRUE(shell.log->of("opener").empty());
  EXPECT_EQ(shell.log->of("main").back(), (Call{"main", "eval", failure("unavailable", SigninProvider::microsoft)}));
}

TEST_F(SigninTaskTest, CancelledBeforeTheListenerEndsQuietly) {
  // With the flag set before the run, neither the window nor the browser may see a single call.
  cancel->flag.store(true);
  run(request());
  EXPECT_TRUE(shell.log->calls().empty());
}

// The thread waits for the first logged call (the open_url), then sets the flag 150 ms later. The
// task must notice it well inside 5 s, touch no window, and close its port.
TEST_F(SigninTaskTest, ANewerSigninSilencesAWaitingOne) {
  // The browser opens but never calls back; a newer sign-in sets the flag.
  std::thread newer([&] {
    shell.log->wait_for([](const std::vector<Call>& c) { return !c.empty(); });
    std::this_thread::sleep_for(150ms);
    cancel->flag.store(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  run(request());
  newer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ops(shell.log->calls()), std::vector<std::string>{"open_url"});
  EXPECT_EQ(connect_loopback(browser.port()), -1);
}

TEST_F(SigninTaskTest, FailedBrowserOpenDeliversFailedAndClosesTheListener) {
  browser.fail_open = true;
  run(request());
  EXPECT_EQ(shell.log->of("main").back(), (Call{"main", "eval", failure("failed")}));
  // The port is still readable because the fake browser records the address before refusing.
  EXPECT_EQ(connect_loopback(browser.port()), -1);
}

TEST_F(SigninTaskTest, WindowAwayFromTheSiteGetsTheFallbackNavigation) {
  // A custom-scheme page is not the site's origin, so even a good code ends in navigation to the
  // site's sign-in page with oauth_error=failed.
  window->set_current_url(net::Url::parse("talvo://localhost/index.html"));
  browser.targets = {"/oauth/callback?code=" + sample_code};
  run(request());
  auto calls = shell.log->of("main");
  ASSERT_EQ(ops(calls), (std::vector<std::string>{"unminimize", "show", "set_focus", "url", "navigate"}));
  EXPECT_EQ(calls.back().arg, api.url("/signin?oauth_error=failed&provider=google"));
}

TEST_F(SigninTaskTest, NoMainWindowMeansNothingHappens) {
  // Without a main window nothing is delivered, yet the listener still answers the callback with
  // 200.
  shell.backend->remove_window("main");
  browser.targets = {"/oauth/callback?code=" + sample_code};
  run(request());
  EXPECT_TRUE(shell.log->of("main").empty());
  browser.finish();
  EXPECT_EQ(browser.answers, std::vector<std::string>{"HTTP/1.1 200 OK"});
}

// ---- scripts and delivery -------------------------------------------------

TEST(SigninScripts, EveryValueIsAJsonStringLiteral) {
  EXPECT_EQ(signin_failure_script("denied", SigninProvider::google),
            R"(location.replace("/signin?" + new URLSearchParams({ oauth_error: "denied", provider: "google" }).toString());)");
  const std::string s = signin_success_script("apple", "https://talvo.app/api/v1/auth/oauth/native/exchange", sample_code,
                                              std::string(43, 'v'), std::string("/a\"b\\c</script>{1}"));
  EXPECT_NE(s.find(R"(fetch("https://talvo.app/api/v1/auth/oauth/native/exchange", {)"), std::string::npos);
  EXPECT_NE(s.find("code: \"" + sample_code + "\", code_verifier: \"" + std::string(43, 'v') + "\""), std::string::npos);
  EXPECT_NE(s.find(R"(next: "/a\"b\\c</script>{1}")"), std::string::npos);
  EXPECT_NE(s.find(R"(provider: "apple")"), std::string::npos);
  // No slot is left unfilled.
  for (std::string slot : {"{0}", "{2}", "{3}", "{4}"}) EXPECT_EQ(s.find(slot), std::string::npos) << slot;
  // A missing next falls back to "/home".
  EXPECT_NE(signin_success_script("google", "x", sample_code, "v", std::nullopt).find(R"(next: "/home")"), std::string::npos);
}

TEST(DeliverSigninScript, EvaluatesOnlyOnTheSitesOwnOrigin) {
  // api.talvo.app is an allowed host but not the site's origin, so it must not receive the script.
  const Site site = make_site("https://talvo.app", "https://talvo.app", {"talvo.app", "api.talvo.app"});
  struct Case {
    std::optional<std::string> current;
    bool evaluates;
  };
  // Host case, an explicit default port 443, and userinfo all still count as the origin. Another
  // host, another port, http, a custom scheme, about:blank and an unreadable URL all get the
  // fallback navigation.
  const std::vector<Case> cases = {
      {"https://talvo.app/home", true},
      {"https://TALVO.app:443/signin?next=%2Fhome#x", true},
      {"https://user:pw@talvo.app/x", true},
      {"https://api.talvo.app/x", false},
      {"https://talvo.app:8443/", false},
      {"http://talvo.app/", false},
      {"talvo://localhost/index.html", false},
      {"about:blank", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A fresh shell per case keeps each log at exactly the five calls checked below.
    test::FakeShell shell;
    auto w = shell.add_window("main");
    w->set_current_url(c.current ? net::Url::parse(*c.current) : std::nullopt);
    deliver_signin_script(shell.app(), site, "SCRIPT", SigninProvider::microsoft);
    const std::vector<Call> want_tail =
        c.evaluates ? std::vector<Call>{{"main", "eval", "SCRIPT"}}
                    : std::vector<Call>{{"main", "navigate", "https://talvo.app/signin?oauth_error=failed&provider=microsoft"}};
    auto calls = shell.log->calls();
    ASSERT_EQ(calls.size(), 5u) << c.current.value_or("(unreadable)");
    EXPECT_EQ(ops(calls), (std::vector<std::string>{"unminimize", "show", "set_focus", "url", want_tail[0].op}));
    EXPECT_EQ(calls.back(), want_tail[0]) << c.current.value_or("(unreadable)");
  }
}

}  // namespace
}  // namespace talvo
