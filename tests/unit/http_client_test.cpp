// The HTTP client against loopback servers: statuses and bodies, redirect
// limits, the unread body of a failed status, time-outs, proxies from the
// environment, and TLS trust (given roots, system store, host name).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/builtin_roots.hpp"
#include "net/http_client.hpp"
#include "unit/signin_test_http_server.hpp"

namespace talvo::net {
namespace {

using namespace std::chrono_literals;
using test::TestConnection;
using test::TestHttpServer;
using test::EnvGuard;
using test::proxy_vars;
using test::TestRequest;

HttpResponse send_ok(const HttpRequest& req, const HttpOptions& opt = {}) {
  auto r = http_send(req, opt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : HttpResponse{};
}

std::optional<std::string> header(const HttpResponse& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

// The routes every client test uses.
void routes(const TestRequest& req, TestConnection& c) {
  const std::string& t = req.target;
  if (t == "/hello") {
    c.reply(200, "hello", "X-Final: yes\r\n");
  } else if (t == "/echo") {
    c.reply(201, req.method + "|" + req.body + "|" + req.header("Content-Type"));
  } else if (t.rfind("/hop/", 0) == 0) {
    // /hop/N redirects N times before answering.
    int n = std::stoi(t.substr(5));
    if (n == 0) c.reply(200, "arrived");
    else c.reply(302, "hop body", "X-Hop: " + std::to_string(n) + "\r\nLocation: /hop/" + std::to_string(n - 1) + "\r\n");
  } else if (t.rfind("/status/", 0) == 0) {
    c.reply(std::stoi(t.substr(8)), std::string(64 * 1024, 'x'));
  } else if (t == "/stall") {
    // The head and a first piece, then nothing for a long while.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial");
    c.pause(6000ms);
  } else if (t == "/slowhead") {
    c.pause(4000ms);
    c.reply(200, "late");
  } else if (t == "/big") {
    c.reply(200, std::string(100000, 'b'));
  } else {
    c.reply(404, "");
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  EnvGuard env{proxy_vars};
  TestHttpServer srv{routes};
};

TEST_F(HttpClientTest, ReadsStatusHeadersAndBodyAndSendsNoAcceptEncoding) {
  HttpRequest req{"GET", srv.url("/hello"), {{"X-Talvo-Client", "desktop"}, {"Accept", "*/*"}}, ""};
  auto r = send_ok(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(r.body_complete);
  EXPECT_EQ(header(r, "x-final"), "yes");
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].header("X-Talvo-Client"), "desktop");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_FALSE(seen[0].has_header("Accept-Encoding"));
}

TEST_F(HttpClientTest, SendsMethodBodyAndHeaders) {
  auto r = send_ok({"POST", srv.url("/echo"), {{"Content-Type", "application/json"}}, R"({"a":1})"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"(POST|{"a":1}|application/json)");
  auto put = send_ok({"PUT", srv.url("/echo"), {}, "x"});
  EXPECT_EQ(put.body, "PUT|x|application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimitAndKeepsOnlyTheFinalHeaders) {
  struct Case {
    int hops;
    long max;
    bool ok;
  };
  for (Case c : {Case{1, 10, true}, Case{10, 10, true}, Case{11, 10, false}, Case{3, 2, false}}) {
    HttpOptions opt;
    opt.max_redirects = c.max;
    auto r = http_send({"GET", srv.url("/hop/" + std::to_string(c.hops)), {}, ""}, opt);
    ASSERT_EQ(r.ok(), c.ok) << c.hops << " hops, limit " << c.max;
    if (!c.ok) continue;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "arrived");
    EXPECT_FALSE(header(*r, "X-Hop").has_value()) << "headers of a redirect hop leaked into the final response";
  }
}

TEST_F(HttpClientTest, WithoutFollowingARedirectIsTheAnswer) {
  HttpOptions opt;
  opt.follow_redirects = false;
  auto r = send_ok({"GET", srv.url("/hop/2"), {}, ""}, opt);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(header(r, "Location"), "/hop/1");
  EXPECT_EQ(r.body, "hop body");
}

TEST_F(HttpClientTest, BodyOnlyOnSuccessLeavesAFailedStatusUnread) {
  HttpOptions only;
  only.body_only_on_success = true;
  for (int status : {404, 500, 503}) {
    auto r = send_ok({"GET", srv.url("/status/" + std::to_string(status)), {}, ""}, only);
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.body_complete);
  }
  // A 2xx is read as usual, and without the option so is any status.
  auto ok = send_ok({"GET", srv.url("/status/200"), {}, ""}, only);
  EXPECT_EQ(ok.body.size(), 64u * 1024u);
  EXPECT_TRUE(ok.body_complete);
  auto r = send_ok({"GET", srv.url("/status/500"), {}, ""});
  EXPECT_EQ(r.body.size(), 64u * 1024u);
  EXPECT_TRUE(r.body_complete);
}

TEST_F(HttpClientTest, TotalTimeoutCoversHeadAndBody) {
  HttpOptions opt;
  // Margins wide enough for a loaded machine: the server answers nothing
  // for 4 s (head) or 6 s (body) against a 1.5 s limit.
  opt.total_timeout = 1500ms;
  // The head arrived: a response whose body did not finish.
  auto stalled = send_ok({"GET", srv.url("/stall"), {}, ""}, opt);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_FALSE(stalled.body_complete);
  // No head in time: an error.
  EXPECT_FALSE(http_send({"GET", srv.url("/slowhead"), {}, ""}, opt).ok());
}

TEST_F(HttpClientTest, ABodyOverTheLimitIsAnError) {
  HttpOptions opt;
  opt.max_body = 1000;
  EXPECT_FALSE(http_send({"GET", srv.url("/big"), {}, ""}, opt).ok());
  opt.max_body = 100000;
  EXPECT_EQ(send_ok({"GET", srv.url("/big"), {}, ""}, opt).body.size(), 100000u);
}

TEST(HttpClient, RefusedConnectionAndBadAddressAreErrors) {
  EnvGuard env(proxy_vars);
  // A port that was just free: bind, read it, close.
  int port;
  {
    TestHttpServer s([](const TestRequest&, TestConnection&) {});
    port = s.port();
  }
  EXPECT_FALSE(http_send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""}, {}).ok());
  EXPECT_FALSE(http_send({"GET", "not a url", {}, ""}, {}).ok());
  EXPECT_FALSE(http_send({"GET", "ftp://127.0.0.1/", {}, ""}, {}).ok());
}

// A forward proxy: it answers whatever it is asked; the server records the target.
class ProxyTest : public ::testing::Test {
 protected:
  TestHttpServer proxy{[](const TestRequest&, TestConnection& c) { c.reply(200, "via proxy"); }};
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (auto& r : proxy.requests()) out.push_back(r.target);
    return out;
  }
};

TEST_F(ProxyTest, EnvironmentProxiesAreHonouredInEitherCase) {
  const std::string here = proxy.origin();
  const std::string dead = "http://127.0.0.1:1";
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", here}}, true},                          // upper case, which libcurl alone ignores
      {{{"http_proxy", here}}, true},
      {{{"http_proxy", here}, {"HTTP_PROXY", dead}}, true},   // lower case wins
      {{{"ALL_PROXY", here}}, true},
      {{{"all_proxy", here}}, true},
      {{{"HTTPS_PROXY", here}}, false},                        // not for an http request
      {{{"HTTP_PROXY", here}, {"NO_PROXY", "proxied.invalid"}}, false},
      {{{"HTTP_PROXY", here}, {"no_proxy", "*"}}, false},
      {{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EnvGuard env(proxy_vars);
    for (auto& [k, v] : cases[i].env) setenv(k, v.c_str(), 1);
    const std::size_t before = seen().size();
    HttpOptions opt;
    opt.total_timeout = 5s;
    auto r = http_send({"GET", "http://proxied.invalid/path?q=1", {}, ""}, opt);
    if (cases[i].via_proxy) {
      ASSERT_TRUE(r.ok()) << "case " << i << ": " << r.error().message;
      EXPECT_EQ(r->body, "via proxy");
      ASSERT_EQ(seen().size(), before + 1) << "case " << i;
      EXPECT_EQ(seen().back(), "http://proxied.invalid/path?q=1") << "absolute-form target";
    } else {
      EXPECT_FALSE(r.ok()) << "case " << i << " went through the proxy";
      EXPECT_EQ(seen().size(), before) << "case " << i;
    }
  }
}

// An installed lookup (the desktop's) decides where no proxy variable
// applies: each address of a redirect chain is looked up, its proxies are
// tried in order, and a list of nothing usable is an error. A lookup for an
// address containing "/held" answers only once the test releases it.
struct LookupScript {
  static inline std::mutex mu;
  static inline std::condition_variable released_cv;
  static inline bool released = false;
  static inline std::vector<std::string> answer;
  static inline std::vector<std::string> asked;
  static std::vector<std::string> lookup(const std::string& url) {
    std::unique_lock lk(mu);
    asked.push_back(url);
    if (url.find("/held") != std::string::npos) released_cv.wait(lk, [] { return released; });
    return answer;
  }
  static void release() {
    std::lock_guard lk(mu);
    released = true;
    released_cv.notify_all();
  }
};

// The outcome of an exchange started with http_start, which may arrive
// after the test that started it has ended.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<HttpResponse>> result;
  static std::shared_ptr<Outcome> start(const std::string& url, std::chrono::milliseconds timeout) {
    auto out = std::make_shared<Outcome>();
    HttpOptions opt;
    opt.total_timeout = timeout;
    http_start({"GET", url, {}, ""}, opt, [out](Result<HttpResponse> r) {
      std::lock_guard lk(out->mu);
      out->result.emplace(std::move(r));
      out->cv.notify_all();
    });
    return out;
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return result.has_value(); });
  }
};

class InstalledLookupTest : public ProxyTest {
 protected:
  EnvGuard env{proxy_vars};
  TestHttpServer srv{routes};
  InstalledLookupTest() {
    {
      std::lock_guard lk(LookupScript::mu);
      LookupScript::released = false;
      LookupScript::answer = {"direct://"};
      LookupScript::asked.clear();
    }
    set_proxy_lookup(&LookupScript::lookup);
  }
  ~InstalledLookupTest() override {
    LookupScript::release();
    set_proxy_lookup(nullptr);
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(LookupScript::mu);
    return LookupScript::asked;
  }
  Result<HttpResponse> send_with(std::vector<std::string> answer, const std::string& url) {
    {
      std::lock_guard lk(LookupScript::mu);
      LookupScript::answer = std::move(answer);
      LookupScript::asked.clear();
    }
    HttpOptions opt;
    opt.total_timeout = 5s;
    return http_send({"GET", url, {}, ""}, opt);
  }
};

TEST_F(InstalledLookupTest, TheDesktopsAnswerChoosesTheProxy) {
  const std::string here = proxy.origin();
  const std::string dead = "http://127.0.0.1:1";
  struct Case {
    std::vector<std::string> answer;
    std::string body;  // empty: an error
  };
  const Case cases[] = {
      {{here}, "via proxy"},
      {{dead, here}, "via proxy"},            // the first cannot be reached: the next one
      {{"direct://"}, "hello"},
      {{"ftp://127.0.0.1:21"}, ""},           // no kind the client can use
      {{}, ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = seen().size();
    auto r = send_with(c.answer, srv.url("/hello"));
    const std::string label = c.answer.empty() ? "(none)" : c.answer.back();
    if (c.body.empty()) {
      EXPECT_FALSE(r.ok()) << label;
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message;
    EXPECT_EQ(r->body, c.body) << label;
    EXPECT_EQ(seen().size(), before + (c.body == "via proxy" ? 1u : 0u)) << label;
    if (c.body == "via proxy") {
      EXPECT_EQ(seen().back(), srv.url("/hello")) << "absolute-form target";
    }
  }
}

// Under a desktop setting, a proxy variable that applies to the address
// decides, as it does for every command-line program, and NO_PROXY that
// exempts the host means a direct connection; the desktop is asked only
// where no variable applies.
TEST_F(InstalledLookupTest, AVariableThatAppliesDecidesBeforeTheDesktop) {
  TestHttpServer variable{[](const TestRequest&, TestConnection& c) { c.reply(200, "via variable"); }};
  const std::string by_variable = variable.origin();
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string body;  // "via proxy": the desktop's proxy; "hello": direct
  };
  const Case cases[] = {
      {{}, "via proxy"},
      {{{"HTTP_PROXY", by_variable}}, "via variable"},
      {{{"http_proxy", by_variable}}, "via variable"},
      {{{"ALL_PROXY", by_variable}}, "via variable"},
      {{{"all_proxy", by_variable}}, "via variable"},
      {{{"HTTPS_PROXY", by_variable}}, "via proxy"},  // not for an http address
      {{{"HTTP_PROXY", ""}}, "via proxy"},            // empty counts as unset
      {{{"HTTP_PROXY", by_variable}, {"NO_PROXY", "127.0.0.1"}}, "hello"},
      {{{"HTTP_PROXY", by_variable}, {"no_proxy", "*"}}, "hello"},
      {{{"HTTP_PROXY", by_variable}, {"NO_PROXY", "example.com, 127.0.0.2"}}, "via variable"},
      {{{"NO_PROXY", "localhost,127.0.0.0/8"}}, "hello"},
      {{{"no_proxy", "localhost"}}, "via proxy"},  // exempts another host only
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EnvGuard case_env(proxy_vars);
    for (auto& [k, v] : cases[i].env) setenv(k, v.c_str(), 1);
    auto r = send_with({proxy.origin()}, srv.url("/hello"));
    ASSERT_TRUE(r.ok()) << "case " << i << ": " << r.error().message;
    EXPECT_EQ(r->body, cases[i].body) << "case " << i;
    EXPECT_EQ(asked().size(), cases[i].body == "via proxy" ? 1u : 0u) << "case " << i << ": the desktop was asked";
  }
}

TEST_F(InstalledLookupTest, EveryRedirectIsLookedUpAnew) {
  auto r = send_with({"direct://"}, srv.url("/hop/2"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(asked(), (std::vector<std::string>{srv.url("/hop/2"), srv.url("/hop/1"), srv.url("/hop/0")}));
}

// The lookup runs aside from the exchanges in flight: one that never answers
// holds up only its own exchange, which ends at its total time-out, while
// another exchange completes meanwhile. Its late answer is then dropped.
TEST_F(InstalledLookupTest, ALookupThatNeverAnswersEndsOnlyItsOwnExchangeAtItsTimeout) {
  auto held = Outcome::start(srv.url("/held"), 3s);
  auto asked_for_held = [&] {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& url : asked())
        if (url == srv.url("/held")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(asked_for_held());

  auto other = Outcome::start(srv.url("/hello"), 5s);
  ASSERT_TRUE(other->wait(20s)) << "an exchange waited on another's proxy lookup";
  ASSERT_TRUE(other->result->ok()) << other->result->error().message;
  EXPECT_EQ((*other->result)->body, "hello");

  ASSERT_TRUE(held->wait(30s)) << "the exchange outlived its total time-out";
  ASSERT_FALSE(held->result->ok());
  EXPECT_NE(held->result->error().message.find("Timeout"), std::string::npos) << held->result->error().message;

  LookupScript::release();
  auto after = send_with({"direct://"}, srv.url("/hello"));
  ASSERT_TRUE(after.ok()) << after.error().message;
  for (const auto& r : srv.requests()) EXPECT_NE(r.target, "/held") << "the late answer still sent the request";
}

TEST(HttpClientTls, TrustIsTheGivenRootsAndTheHostNameIsChecked) {
  EnvGuard env(proxy_vars);
  test::TempDir dir;
  const std::string cert = test::make_self_signed_cert(dir.path());
  ASSERT_FALSE(cert.empty());

  test::TlsServer tls(dir.path(), dir.path());
  ASSERT_GT(tls.port, 0);
  const std::string by_ip = "https://127.0.0.1:" + std::to_string(tls.port) + "/cert.pem";
  const std::string by_name = "https://localhost:" + std::to_string(tls.port) + "/cert.pem";

  HttpOptions opt;
  opt.total_timeout = 5s;
  opt.ca_pem = cert;
  auto trusted = http_send({"GET", by_ip, {}, ""}, opt);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, cert);

  // The certificate names 127.0.0.1 only: the same root does not vouch for "localhost".
  EXPECT_FALSE(http_send({"GET", by_name, {}, ""}, opt).ok());

  // The built-in public roots and the system store know nothing of it.
  opt.ca_pem = builtin_root_certificates();
  EXPECT_FALSE(http_send({"GET", by_ip, {}, ""}, opt).ok());
  opt.ca_pem.reset();
  EXPECT_FALSE(http_send({"GET", by_ip, {}, ""}, opt).ok());
}

// Every redirect keeps to https, or to plain http on loopback while the
// exchange is still on plain http. A refused hop is an error and no request
// reaches its target. The plain-http host off loopback is reached through a
// loopback proxy, so the hop would succeed if it were followed.
TEST(HttpClientHops, ARedirectNeverStepsDownToPlainHttp) {
  EnvGuard env(proxy_vars);
  TestHttpServer target{[](const TestRequest&, TestConnection& c) { c.reply(200, "plain"); }};
  TestHttpServer proxy{[](const TestRequest&, TestConnection& c) { c.reply(200, "via proxy"); }};
  test::TempDir dir;
  const std::string cert = test::make_self_signed_cert(dir.path());
  ASSERT_FALSE(cert.empty());
  const auto www = dir.path() / "www";
  std::filesystem::create_directories(www);
  auto redirect_file = [&](const std::string& name, const std::string& location) {
    std::ofstream(www / name, std::ios::binary) << "HTTP/1.0 302 Found\r\nLocation: " << location
                                                << "\r\nContent-Length: 0\r\n\r\n";
  };
  std::ofstream(www / "secure", std::ios::binary) << "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
  redirect_file("down", target.url("/plain"));
  redirect_file("up", "/secure");
  test::TlsServer tls(dir.path(), www, "-HTTP");
  ASSERT_GT(tls.port, 0);
  const std::string tls_origin = "https://127.0.0.1:" + std::to_string(tls.port);

  TestHttpServer site{[&](const TestRequest& req, TestConnection& c) {
    if (req.target == "/off-loopback") c.reply(302, "", "Location: http://plain.invalid/x\r\n");
    else if (req.target == "/to-https") c.reply(302, "", "Location: " + tls_origin + "/secure\r\n");
    else if (req.target == "/to-loopback") c.reply(302, "", "Location: " + target.url("/plain") + "\r\n");
    else c.reply(404, "");
  }};
  // Only the name off loopback goes through the proxy.
  setenv("HTTP_PROXY", proxy.origin().c_str(), 1);
  setenv("NO_PROXY", "127.0.0.1", 1);

  struct Case {
    std::string url;
    std::string body;  // empty: refused
  };
  const Case cases[] = {
      {site.url("/off-loopback"), ""},
      {tls_origin + "/down", ""},
      {site.url("/to-loopback"), "plain"},
      {site.url("/to-https"), "secure"},
      {tls_origin + "/up", "secure"},
  };
  for (const auto& c : cases) {
    const std::size_t plain_before = target.requests().size();
    HttpOptions opt;
    opt.total_timeout = 5s;
    opt.ca_pem = cert;
    auto r = http_send({"GET", c.url, {}, ""}, opt);
    if (c.body.empty()) {
      EXPECT_FALSE(r.ok()) << c.url << " was followed to " << (r.ok() ? r->body : "");
      EXPECT_EQ(target.requests().size(), plain_before) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message;
      EXPECT_EQ(r->status, 200) << c.url;
      EXPECT_EQ(r->body, c.body) << c.url;
    }
  }
  EXPECT_TRUE(proxy.requests().empty()) << "a refused hop still reached the proxy";
}

// Addresses whose text reads one way to the URL parser and another way to a
// laxer reader: backslashes, tabs and user-info that, read loosely, name a
// second loopback server. Each request, whether the first hop or a
// redirect's, must reach exactly the host and path the parser read; the
// second server records anything that reaches it.
TEST(HttpClientHops, EachHopGoesToTheAddressAsParsed) {
  EnvGuard env(proxy_vars);
  TestHttpServer other{[](const TestRequest&, TestConnection& c) { c.reply(200, "other host"); }, "127.0.0.2"};
  std::vector<std::string> locations;
  TestHttpServer site{[&](const TestRequest& req, TestConnection& c) {
    if (req.target.rfind("/to/", 0) == 0)
      c.reply(302, "", "Location: " + locations.at(std::stoul(req.target.substr(4))) + "\r\n");
    else
      c.reply(200, "site");
  }};
  const std::string here = "127.0.0.1:" + std::to_string(site.port());
  const std::string there = "127.0.0.2:" + std::to_string(other.port());
  struct Case {
    std::string location;
    std::string target;  // the path and query the site must see
  };
  const Case cases[] = {
      {"http://" + here + "\\@" + there + "/ok", "/@" + there + "/ok"},
      {"http://" + here + "\\\t@" + there + "/ok", "/@" + there + "/ok"},
      {"http://" + here + "\t\\@" + there + "/ok", "/@" + there + "/ok"},
      {"http:/\\" + here + "\\@" + there + "/ok", "/@" + there + "/ok"},
      {"http://u:p@" + here + "\\@" + there + "/ok", "/@" + there + "/ok"},
      {"http://a@" + there + "@" + here + "/ok", "/ok"},
      {"http://" + there + "\t@" + here + "/ok?q=\\@" + there, "/ok?q=\\@" + there},
  };
  for (const auto& c : cases) locations.push_back(c.location);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (bool redirected : {false, true}) {
      const std::string label = "case " + std::to_string(i) + (redirected ? " as a redirect" : " as the first hop");
      const std::size_t before = site.requests().size();
      HttpOptions opt;
      opt.total_timeout = 5s;
      auto r = http_send({"GET", redirected ? site.url("/to/" + std::to_string(i)) : cases[i].location, {}, ""}, opt);
      if (!r.ok()) {
        ADD_FAILURE() << label << ": " << r.error().message;
        continue;
      }
      EXPECT_EQ(r->body, "site") << label;
      const auto seen = site.requests();
      EXPECT_EQ(seen.size(), before + (redirected ? 2u : 1u)) << label;
      if (seen.size() <= before) continue;
      EXPECT_EQ(seen.back().target, cases[i].target) << label;
      EXPECT_EQ(seen.back().header("Host"), here) << label;
    }
  }
  for (const auto& stray : other.requests()) ADD_FAILURE() << "a request reached " << there << " for " << stray.target;
}

TEST(BuiltinRoots, HoldsPemCertificates) {
  auto pem = builtin_root_certificates();
  EXPECT_GT(pem.size(), 10000u);
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  EXPECT_EQ(pem.find('\0'), std::string_view::npos);
}

}  // namespace
}  // namespace talvo::net
