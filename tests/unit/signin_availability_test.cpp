// The browser sign-in availability check against loopback services: what
// the providers answer must hold, and every failure (status, body, redirects,
// time-out, an untrusted certificate) is a plain false.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "net/http_client.hpp"
#include "shell/runtime.hpp"
#include "signin/availability.hpp"
#include "site/site.hpp"
#include "unit/signin_test_http_server.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::TestConnection;
using test::TestHttpServer;
using test::TestRequest;

// The providers endpoint path. Every test also expects it as the target of the first request.
constexpr std::string_view providers_path = "/api/v1/auth/oauth/native/providers";
// Google allows the browser, Apple does not, and Microsoft is absent.
constexpr std::string_view google_true = R"({"google":{"browser":true},"apple":{"browser":false}})";

Site loopback_site(const std::string& origin) {
  auto host = origin.substr(std::string("http://").size());
  return make_site(origin, origin, {host});
}

// `block_on` drives the asynchronous check to completion on the calling thread and returns its
// result.
bool check(const Site& site, SigninProvider provider) { return shell::block_on(check_browser_signin(site, provider)); }

// Only a complete body whose whole text is one JSON object allows sign-in. That object must map
// the provider's exact lower-case key to an object whose exact "browser" key is the literal true.
// Surrounding whitespace is accepted. Truncation, trailing text, strings, numbers, null, arrays
// and different letter case all give false. The 10000 open brackets check that very deep nesting
// is a plain false.
TEST(ProvidersAnswer, TrueOnlyForTheLiteralTrueOfTheProvider) {
  struct Case {
    std::string body;
    bool complete;
    SigninProvider provider;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::string(google_true), true, SigninProvider::google, true},
      {std::string(google_true), false, SigninProvider::google, false},  // cut short: null
      {std::string(google_true), true, SigninProvider::apple, false},
      {std::string(google_true), true, SigninProvider::microsoft, false},
      {R"({"microsoft":{"browser":true}})", true, SigninProvider::microsoft, true},
      {" \n\t{\"apple\":{\"browser\":true}}\r\n ", true, SigninProvider::apple, true},
      {R"({"google":{"browser":"true"}})", true, SigninProvider::google, false},
      {R"({"google":{"browser":1}})", true, SigninProvider::google, false},
      {R"({"google":{"browser":null}})", true, SigninProvider::google, false},
      {R"({"google":{"browser":false}})", true, SigninProvider::google, false},
      {R"({"google":{}})", true, SigninProvider::google, false},
      {R"({"google":true})", true, SigninProvider::google, false},
      {R"({"google":[{"browser":true}]})", true, SigninProvider::google, false},
      {R"({"Google":{"browser":true}})", true, SigninProvider::google, false},
      {R"({"google":{"Browser":true}})", true, SigninProvider::google, false},
      {R"([{"google":{"browser":true}}])", true, SigninProvider::google, false},
      {R"({"google":{"browser":true}} x)", true, SigninProvider::google, false},
      {R"({"google":{"browser":true})", true, SigninProvider::google, false},
      {"", true, SigninProvider::google, false},
      {"true", true, SigninProvider::google, false},
      {"<html>not json</html>", true, SigninProvider::google, false},
      {std::string(10000, '['), true, SigninProvider::google, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(providers_answer_allows(c.body, c.complete, c.provider), c.want) << c.body.substr(0, 80);
}

// One service per case: the providers path answers as the case says.
struct ServiceCase {
  std::string name;
  // Called for each request the service receives, including those that follow redirects.
  std::function<void(const TestRequest&, TestConnection&)> answer;
  SigninProvider provider;
  bool want;
};

// JSON content type, no extra headers.
void json_reply(TestConnection& c, int status, std::string_view body) { c.reply(status, body, {}, "application/json"); }

// Only a 200 answer can give true. 204, 404, 500 and 503 are false even with a body that says
// true. Redirects are followed for up to 10 hops.
TEST(CheckBrowserSignin, FollowsTheServicesAnswer) {
  const std::vector<ServiceCase> cases = {
      {"200 true", [](auto&, auto& c) { json_reply(c, 200, google_true); }, SigninProvider::google, true},
      {"200, other provider", [](auto&, auto& c) { json_reply(c, 200, google_true); }, SigninProvider::apple, false},
      {"204", [](auto&, auto& c) { c.reply(204, ""); }, SigninProvider::google, false},
      {"404 with true body", [](auto&, auto& c) { json_reply(c, 404, google_true); }, SigninProvider::google, false},
      {"500 with true body", [](auto&, auto& c) { json_reply(c, 500, google_true); }, SigninProvider::google, false},
      {"503 with true body", [](auto&, auto& c) { json_reply(c, 503, google_true); }, SigninProvider::google, false},
      {"array", [](auto&, auto& c) { json_reply(c, 200, R"([{"google":{"browser":true}}])"); }, SigninProvider::google,
       false},
      {"empty", [](auto&, auto& c) { json_reply(c, 200, ""); }, SigninProvider::google, false},
      {"not JSON", [](auto&, auto& c) { c.reply(200, "Service Unavailable", {}, "text/html"); }, SigninProvider::google,
       false},
      {"text true", [](auto&, auto& c) { json_reply(c, 200, R"({"google":{"browser":"true"}})"); },
       SigninProvider::google, false},
      {"number 1", [](auto&, auto& c) { json_reply(c, 200, R"({"google":{"browser":1}})"); }, SigninProvider::google,
       false},
      {"null", [](auto&, auto& c) { json_reply(c, 200, R"({"google":{"browser":null}})"); }, SigninProvider::google,
       false},
      {"capital Google", [](auto&, auto& c) { json_reply(c, 200, R"({"Google":{"browser":true}})"); },
       SigninProvider::google, false},
      {"302 to a good answer",
       [](const TestRequest& r, TestConnection& c) {
         if (r.target == providers_path)
           c.reply(302, "", "Location: /elsewhere\r\n");
         else
           json_reply(c, 200, google_true);
       },
       SigninProvider::google, true},
      {"10 redirects",
       [](const TestRequest& r, TestConnection& c) {
         // The first request starts the count; each later target "/r/N" is parsed after its
         // three-character prefix. For 10 the hops run /r/9 down to /r/0, which answers, making
         // exactly 10 redirects.
         int n = r.target == providers_path ? 10 : std::stoi(r.target.substr(3));
         if (n == 0)
           json_reply(c, 200, google_true);
         else
           c.reply(307, "", "Location: /r/" + std::to_string(n - 1) + "\r\n");
       },
       SigninProvider::google, true},
      {"11 redirects",
       [](const TestRequest& r, TestConnection& c) {
         // Starting at 11 needs one hop more than the check follows, so the answer is never
         // reached and the result is false.
         int n = r.target == providers_path ? 11 : std::stoi(r.target.substr(3));
         if (n == 0)
           json_reply(c, 200, google_true);
         else
           c.reply(307, "", "Location: /r/" + std::to_string(n - 1) + "\r\n");
       },
       SigninProvider::google, false},
  };
  for (const ServiceCase& c : cases) {
    TestHttpServer service(c.answer);
    EXPECT_EQ(check(loopback_site(service.origin()), c.provider), c.want) << c.name;
    // Only the first request is checked: even in the redirect cases it goes to the providers path
    // with these exact headers, and asks for no encoded body.
    auto seen = service.requests();
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, providers_path);
    EXPECT_EQ(seen[0].version, "HTTP/1.1");
    EXPECT_EQ(seen[0].header("X-Talvo-Client"), "desktop");
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_FALSE(seen[0].has_header("Accept-Encoding"));
  }
}

TEST(CheckBrowserSignin, UnreachableServiceIsFalse) {
  int port;
  {
    // The server is destroyed at the end of this scope, so nothing listens on the port it had. The
    // check must return false, not fail some other way.
    TestHttpServer gone([](auto&, auto&) {});
    port = gone.port();
  }
  EXPECT_FALSE(check(loopback_site("http://127.0.0.1:" + std::to_string(port)), SigninProvider::google));
}

// The ten-second total covers the body: a head at once and a body that
// would finish after eleven seconds is a false, found after ten.
TEST(CheckBrowserSignin, BodyFinishingAfterTheTotalTimeOutIsFalse) {
  TestHttpServer service([](auto&, TestConnection& c) {
    const std::string body(google_true);
    // The head promises the full length, but only the first 5 bytes of the body follow at once.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body.substr(0, 5));
    // The rest is sent only if the pause reports true, after 11 s, which is past the check's 10 s
    // total.
    if (c.pause(11s)) c.send(body.substr(5));
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(check(loopback_site(service.origin()), SigninProvider::google));
  // The 10.9 s bound shows the check gave up near its 10 s total instead of waiting for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10900ms);
}

// While the service keeps the answers back, checks in flight hold no thread:
// every started worker is idle and no pool thread is busy. They still end
// with the service's answer once it comes.
TEST(CheckBrowserSignin, ChecksInFlightHoldNoThread) {
  constexpr int check_count = 6;
  std::atomic<bool> release{false};
  std::atomic<int> arrived{0};
  // Each request is counted on arrival, then held in 5 ms pauses until release, ending early if a
  // pause reports false.
  TestHttpServer service([&](auto&, TestConnection& c) {
    ++arrived;
    while (!release.load())
      if (!c.pause(5ms)) return;
    json_reply(c, 200, google_true);
  });
  // Shared with the tasks, which may outlive a failed assertion.
  struct Shared {
    Site site;
    std::atomic<int> answered{0}, allowed{0};
  };
  auto shared = std::make_shared<Shared>(loopback_site(service.origin()));
  std::atomic<int>& answered = shared->answered;
  // The task takes the `shared_ptr` as a parameter, so the coroutine frame keeps its own copy. A
  // lambda capture would not be copied into the frame.
  auto one = [](std::shared_ptr<Shared> st) -> shell::Task<void> {
    auto check = check_browser_signin(st->site, SigninProvider::google);
    if (co_await std::move(check)) ++st->allowed;
    ++st->answered;
  };
  // Six checks run as tasks on the shared runtime, not on this thread.
  for (int i = 0; i < check_count; ++i) shell::Runtime::shared().spawn(one(shared));

  auto wait_until = [](auto condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return condition();
  };
  // All six requests have reached the service, so all six checks are in flight.
  ASSERT_TRUE(wait_until([&] { return arrived.load() == check_count; }));
  auto& rt = shell::Runtime::shared();
  // Every started worker is idle and no blocking-pool thread is busy, so no check is holding a
  // thread while it waits for the network.
  EXPECT_TRUE(wait_until([&] { return rt.idle_worker_count() == rt.started_worker_count(); }));
  EXPECT_EQ(rt.busy_blocking_thread_count(), 0u);
  EXPECT_EQ(answered.load(), 0);

  // Once released, each check must finish with the service's true.
  release = true;
  ASSERT_TRUE(wait_until([&] { return answered.load() == check_count; }));
  EXPECT_EQ(shared->allowed.load(), check_count);
}

TEST(CheckBrowserSignin, EnvironmentProxyCarriesTheRequest) {
  // Saves the proxy variables and puts them back when the test ends.
  test::EnvGuard env(test::proxy_vars);
  TestHttpServer proxy([](auto&, auto& c) { json_reply(c, 200, google_true); });
  setenv("HTTP_PROXY", proxy.origin().c_str(), 1);
  // The .invalid host never resolves, so only the proxy can answer for it.
  const Site site = make_site("http://talvo.invalid", "http://talvo.invalid", {"talvo.invalid"});
  EXPECT_TRUE(check(site, SigninProvider::google));
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Through an HTTP proxy the request carries the absolute URL as its target, and it keeps the
  // client header.
  EXPECT_EQ(seen[0].target, "http://talvo.invalid/api/v1/auth/oauth/native/providers");
  EXPECT_EQ(seen[0].header("X-Talvo-Client"), "desktop");
}

// The providers request follows redirects only to https or loopback http: a
// hop to plain http elsewhere ends the check as false, even when the answer
// there (here through a loopback proxy) would say true.
TEST(CheckBrowserSignin, RedirectToPlainHttpOffLoopbackIsFalse) {
  test::EnvGuard env(test::proxy_vars);
  TestHttpServer proxy([](auto&, auto& c) { json_reply(c, 200, google_true); });
  TestHttpServer service([](auto&, TestConnection& c) {
    c.reply(302, "", "Location: http://talvo.invalid/api/v1/auth/oauth/native/providers\r\n");
  });
  setenv("HTTP_PROXY", proxy.origin().c_str(), 1);
  // The loopback service itself is reached directly. Only the redirect's target would go through
  // the proxy.
  setenv("NO_PROXY", "127.0.0.1", 1);
  EXPECT_FALSE(check(loopback_site(service.origin()), SigninProvider::google));
  // The proxy saw nothing: the check refused the hop instead of following it.
  EXPECT_TRUE(proxy.requests().empty());
}

// Only the built-in public roots are trusted: a service whose certificate
// they do not vouch for is unavailable, even though the same answer with its
// own root trusted says true.
TEST(CheckBrowserSignin, SelfSignedServiceIsFalse) {
  test::EnvGuard env(test::proxy_vars);
  test::TempDir dir;
  const std::string cert = test::make_self_signed_cert(dir.path());
  ASSERT_FALSE(cert.empty());
  const auto www = dir.path() / "www";
  std::filesystem::create_directories(www / "api/v1/auth/oauth/native");
  // The TLS server serves files from www, so this file is the providers answer.
  std::ofstream(www / "api/v1/auth/oauth/native/providers") << google_true;
  test::TlsServer tls(dir.path(), www);
  ASSERT_GT(tls.port, 0);
  const std::string origin = "https://127.0.0.1:" + std::to_string(tls.port);

  net::HttpOptions own_root;
  own_root.ca_pem = cert;
  // With the self-signed root trusted, the same server gives a 200 with an allowing body. This
  // shows the false below comes from trust alone.
  auto direct = net::http_send({"GET", origin + std::string(providers_path), {}, ""}, own_root);
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  ASSERT_EQ(direct->status, 200);
  ASSERT_TRUE(providers_answer_allows(direct->body, direct->body_complete, SigninProvider::google));

  const Site site = make_site(origin, origin, {"127.0.0.1:" + std::to_string(tls.port)});
  EXPECT_FALSE(check(site, SigninProvider::google));
}

}  // namespace
}  // namespace talvo
