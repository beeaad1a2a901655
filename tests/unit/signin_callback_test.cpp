// The loopback callback server: the request check as a table, then the real
// server over loopback TCP (split, slow, silent and oversized requests, a
// peer that leaves early), cancellation, the deadline, and the closed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "signin/callback_server.hpp"
#include "support/process_util.hpp"
#include "text/texts.hpp"

namespace talvo {
namespace {

using talvo::test::connect_loopback;

using namespace std::chrono_literals;
using Kind = CallbackOutcome::Kind;

// A fixed string of n characters drawn from a 64-character URL-safe alphabet. Character i is
// alphabet[(i*7+3) % 64]; for example, token(3) is "DKR". The same n always gives the same string.
std::string token(std::size_t n) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[(i * 7 + 3) % alphabet.size()]);
  return s;
}

// A minimal request: the request line, a Host header and the blank line ending the head.
std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: 127.0.0.1\r\n\r\n";
}

// The usual code length in these tables. It lies within the 32 to 128 characters the parser
// accepts.
const std::string code43 = token(43);

struct ParseCase {
  std::string name;
  std::string bytes;
  Kind kind;
  // Left empty when the expected kind is none.
  std::string value = {};  // the code, or the error code
};

std::vector<ParseCase> parse_cases() {
  // Accepted only: an upper-case GET, the exact unescaped path /oauth/callback, a version
  // beginning "HTTP/", and a single parameter. That parameter is either code, of 32 to 128 token
  // characters after percent-decoding, or error, with a listed value. Empty pairs from a lone "&"
  // are skipped, but "&=" is not. Only the request line is judged, whether it ends in CRLF, LF, CR
  // CR LF or nothing.
  const std::string q = "/oauth/callback?code=" + code43;
  std::vector<ParseCase> cases = {
      {"code", get(q), Kind::code, code43},
      {"version 1.0", get(q, "HTTP/1.0"), Kind::code, code43},
      {"bare version prefix", get(q, "HTTP/"), Kind::code, code43},
      {"lower-case version", get(q, "http/1.1"), Kind::none},
      {"HEAD", "HEAD " + q + " HTTP/1.1\r\n\r\n", Kind::none},
      {"POST", "POST " + q + " HTTP/1.1\r\n\r\n", Kind::none},
      {"lower-case get", "get " + q + " HTTP/1.1\r\n\r\n", Kind::none},
      {"favicon", get("/favicon.ico"), Kind::none},
      {"no query", get("/oauth/callback"), Kind::none},
      {"empty query", get("/oauth/callback?"), Kind::none},
      {"trailing slash", get("/oauth/callback/?code=" + code43), Kind::none},
      {"path case", get("/OAuth/callback?code=" + code43), Kind::none},
      {"encoded path", get("/oauth%2Fcallback?code=" + code43), Kind::none},
      {"absolute form", get("http://127.0.0.1/oauth/callback?code=" + code43), Kind::none},
      {"fragment after", get(q + "#x"), Kind::none},
      {"fragment before", get("/oauth/callback?#code=" + code43), Kind::none},
      {"second pair", get(q + "&state=x"), Kind::none},
      {"lone & after", get(q + "&"), Kind::code, code43},
      {"lone & before", get("/oauth/callback?&code=" + code43), Kind::code, code43},
      {"empty pair after", get(q + "&="), Kind::none},
      {"code 31", get("/oauth/callback?code=" + token(31)), Kind::none},
      {"code 32", get("/oauth/callback?code=" + token(32)), Kind::code, token(32)},
      {"code 128", get("/oauth/callback?code=" + token(128)), Kind::code, token(128)},
      {"code 129", get("/oauth/callback?code=" + token(129)), Kind::none},
      {"full stop", get(q + "."), Kind::none},
      {"tilde", get(q + "~"), Kind::none},
      {"equals", get(q + "="), Kind::none},
      {"plus decodes to space", get(q + "+"), Kind::none},
      {"percent escape decoded", get(q + "%41"), Kind::code, code43 + "A"},
      {"escaped name", get("/oauth/c%61llback?c%6Fde=" + code43), Kind::none},
      {"escaped key only", get("/oauth/callback?c%6Fde=" + code43), Kind::code, code43},
      {"tab dropped by the parser", get("/oauth/callback?code=" + token(16) + "\t" + token(16)), Kind::code,
       token(16) + token(16)},
      {"invalid UTF-8 in code", get(q + "\xff"), Kind::none},
      {"invalid UTF-8 after the line", "GET " + q + " HTTP/1.1\r\nX: \xff\xfe\r\n\r\n", Kind::code, code43},
      {"empty value name", get("/oauth/callback?=" + code43), Kind::none},
      {"unknown name", get("/oauth/callback?token=" + code43), Kind::none},
      {"error denied", get("/oauth/callback?error=denied"), Kind::error, "denied"},
      {"error upper case", get("/oauth/callback?error=DENIED"), Kind::none},
      {"error empty", get("/oauth/callback?error="), Kind::none},
      {"error unknown", get("/oauth/callback?error=cancelled"), Kind::none},
      {"error and code", get("/oauth/callback?error=denied&code=" + code43), Kind::none},
      {"two spaces", "GET  " + q + " HTTP/1.1\r\n\r\n", Kind::none},
      {"space after version", "GET " + q + " HTTP/1.1 \r\n\r\n", Kind::none},
      {"LF only", "GET " + q + " HTTP/1.1\n", Kind::code, code43},
      {"CR CR LF", "GET " + q + " HTTP/1.1\r\r\n\r\n", Kind::code, code43},
      {"no line end", "GET " + q + " HTTP/1.1", Kind::code, code43},
      {"no line end, trailing CR", "GET " + q + " HTTP/1.1\r", Kind::code, code43},
      {"empty", "", Kind::none},
      {"only a line end", "\r\n\r\n", Kind::none},
  };
  // Each listed error code gets a case of its own, so the table follows the list.
  for (std::string_view e : signin_error_codes)
    cases.push_back(
        {"error " + std::string(e), get("/oauth/callback?error=" + std::string(e)), Kind::error, std::string(e)});
  return cases;
}

TEST(ParseCallbackRequest, AcceptsExactlyOneWellFormedCodeOrKnownError) {
  for (const ParseCase& c : parse_cases()) {
    CallbackOutcome out = parse_callback_request(c.bytes);
    EXPECT_EQ(out.kind, c.kind) << c.name;
    // The code or error is compared only for the kind that carries it.
    if (c.kind == Kind::code) {
      EXPECT_EQ(out.code, c.value) << c.name;
    }
    if (c.kind == Kind::error) {
      EXPECT_EQ(out.error, c.value) << c.name;
    }
  }
}

TEST(ReturnPage, IsTheBilingualPageWithTheMark) {
  for (bool arabic : {false, true}) {
    const UiTexts& t = ui_texts(arabic);
    // The page must be one line, with an exact head and tail in the chosen language. The logo
    // markup between them is not fixed by this test.
    const std::string page = render_return_page(arabic);
    const std::string head = std::string("<!doctype html><html lang=\"") + (arabic ? "ar" : "en") + "\" dir=\"" +
                             (arabic ? "rtl" : "ltr") +
                             "\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
                             "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
                             std::string(t.return_to_app) +
                             "</title><body style=\"margin:0;min-height:100vh;display:grid;place-items:center;"
                             "background:#0a0b0f;color:#e0dcd4;font-family:system-ui,-apple-system,'Segoe UI',"
                             "sans-serif\"><main style=\"max-width:28rem;padding:2rem;text-align:center\">"
                             "<div style=\"margin:0 0 1rem\"><svg width=\"142\" height=\"76\" viewBox=\"10 10 153 82\" "
                             "role=\"img\" aria-label=\"Talvo\">";
    EXPECT_EQ(page.substr(0, head.size()), head);
    const std::string tail = "</svg></div><h1 style=\"font-size:1.25rem;font-weight:600\">" +
                             std::string(t.return_to_app) + "</h1><p style=\"color:#a8a39b;line-height:1.6\">" +
                             std::string(t.signed_in) + "</p></main></body></html>";
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    EXPECT_EQ(page.find('\n'), std::string::npos);
  }
  EXPECT_EQ(std::string(ui_texts(false).return_to_app), "Return to Talvo");
}

// ---- the server over loopback -------------------------------------------

const std::string page_headers = "Content-Type: text/html; charset=utf-8\r\n";
// Ends with the blank line that closes the head, so the body follows directly.
const std::string fixed_headers =
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\nConnection: close\r\n\r\n";
// The answer to every rejected request, with an empty body.
const std::string k404 = "HTTP/1.1 404 Not Found\r\n" + page_headers + "Content-Length: 0\r\n" + fixed_headers;

// Content-Length is the page's size in bytes.
std::string expected_200(bool arabic) {
  const std::string page = render_return_page(arabic);
  return "HTTP/1.1 200 OK\r\n" + page_headers + "Content-Length: " + std::to_string(page.size()) + "\r\n" + fixed_headers +
         page;
}

// A server on a fresh listener, run on its own thread.
class RunningServer {
 public:
  // The port is read before the listener's descriptor is released to the server thread, which from
  // then on owns it.
  explicit RunningServer(bool arabic = false, CallbackServerTimings timings = {}) {
    auto l = bind_signin_listener();
    EXPECT_TRUE(l.ok());
    EXPECT_TRUE(set_socket_nonblocking(l->get(), true).ok());
    port = *socket_local_port(l->get());
    // The cancel pointer is copied into the task, so the server holds its own reference while it
    // runs.
    result = std::async(std::launch::async, [c = cancel, fd = l->release(), arabic, timings] {
      return serve_signin_callback(c, fd, arabic, timings);
    });
  }
  // Ends a server that accepted nothing and returns its outcome.
  CallbackOutcome stop() {
    // Sets the flag the server checks, then waits for its outcome.
    cancel->flag.store(true);
    return result.get();
  }
  // The outcome of a server expected to end by itself; a server that does
  // not is cancelled so that the test fails instead of hanging.
  CallbackOutcome finish() {
    // 15 s is longer than any single exchange these tests expect.
    if (result.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not end by itself";
      return stop();
    }
    return result.get();
  }
  std::shared_ptr<SigninCancel> cancel = std::make_shared<SigninCancel>();
  uint16_t port = 0;
  std::future<CallbackOutcome> result;
};

struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause_after{0};
};

// Sends the pieces, optionally closes its sending side, and reads the whole
// answer (up to the server's close).
std::string exchange(uint16_t port, const std::vector<Piece>& pieces, bool half_close) {
  int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  for (const Piece& p : pieces) {
    if (!p.bytes.empty()) ::send(fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(p.pause_after);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

struct ServerCase {
  std::string name;
  std::vector<Piece> pieces;
  bool half_close;
  bool arabic;
  Kind kind;
  std::string value = {};
};

// Each rejected request gets the 404 and the server keeps running until stopped. An accepted one
// gets the 200 and ends the server. A request line followed by silence, or by more bytes than the
// server reads, is judged on the line alone. A silent connection gets the 404.
TEST(CallbackServer, AnswersEachRequestAndEndsOnlyOnAnAcceptedOne) {
  const std::string line = "GET /oauth/callback?code=" + code43 + " HTTP/1.1";
  const std::vector<ServerCase> cases = {
      {"whole request", {{line + "\r\n\r\n"}}, false, false, Kind::code, code43},
      {"arabic error page", {{get("/oauth/callback?error=denied")}}, false, true, Kind::error, "denied"},
      {"split request",
       {{"GET /oauth/cal", 150ms}, {"lback?code=" + code43 + " HTTP/1.1\r\n", 150ms}, {"\r\n"}},
       false,
       false,
       Kind::code,
       code43},
      {"slow but steady",
       {{"GET /o", 400ms}, {"auth/call", 400ms}, {"back?code=" + code43, 400ms}, {" HTTP/1.1\r\n\r\n"}},
       false,
       false,
       Kind::code,
       code43},
      {"LF only, then the peer closes its side", {{line + "\n"}}, true, false, Kind::code, code43},
      {"request line, then silence", {{line + "\r\n"}}, false, false, Kind::code, code43},
      {"silent connection", {}, false, false, Kind::none},
      {"wrong method", {{"POST /oauth/callback?code=" + code43 + " HTTP/1.1\r\n\r\n"}}, false, false, Kind::none},
      {"more than the limit before a blank line",
       {{line + "\r\nX-Pad: " + std::string(9000, 'p')}},
       false,
       false,
       Kind::code,
       code43},
      {"limit with a bad line", {{"GET /nope HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p')}}, false, false, Kind::none},
  };
  for (const ServerCase& c : cases) {
    RunningServer server(c.arabic);
    const std::string answer = exchange(server.port, c.pieces, c.half_close);
    if (c.kind == Kind::none) {
      EXPECT_EQ(answer, k404) << c.name;
      // Nothing was accepted, so the server has to be cancelled to end.
      CallbackOutcome out = server.stop();
      EXPECT_EQ(out.kind, Kind::none) << c.name;
    } else {
      EXPECT_EQ(answer, expected_200(c.arabic)) << c.name;
      CallbackOutcome out = server.finish();
      EXPECT_EQ(out.kind, c.kind) << c.name;
      if (c.kind == Kind::code) {
        EXPECT_EQ(out.code, c.value) << c.name;
      }
      if (c.kind == Kind::error) {
        EXPECT_EQ(out.error, c.value) << c.name;
      }
    }
    // Whatever ended it, the port no longer accepts connections.
    EXPECT_EQ(connect_loopback(server.port), -1) << c.name;
  }
}

TEST(CallbackServer, KeepsServingAfterRejectionsAndCountsArabicBytes) {
  RunningServer server(/*arabic=*/true);
  // Two rejections in a row leave the server serving; the third request, with a 64-character code,
  // ends it.
  EXPECT_EQ(exchange(server.port, {{get("/favicon.ico")}}, false), k404);
  EXPECT_EQ(exchange(server.port, {{get("/oauth/callback?code=" + token(31))}}, false), k404);
  const std::string answer = exchange(server.port, {{get("/oauth/callback?code=" + token(64))}}, false);
  CallbackOutcome out = server.finish();
  EXPECT_EQ(out.kind, Kind::code);
  EXPECT_EQ(out.code, token(64));
  // Content-Length counts the page's UTF-8 bytes, not its characters.
  const std::string page = render_return_page(true);
  // For the Arabic page the byte count differs from the character count; the header must give the
  // bytes.
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - page.size()), page);
  EXPECT_NE(page.find("lang=\"ar\" dir=\"rtl\""), std::string::npos);
}

TEST(CallbackServer, APeerThatLeavesBeforeReadingChangesNothing) {
  RunningServer server;
  int fd = connect_loopback(server.port);
  ASSERT_GE(fd, 0);
  const std::string req = get("/oauth/callback?code=" + code43);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Gone before the answer: the server writes to a closed peer, which must
  // neither raise a signal nor change the outcome.
  ::close(fd);
  // The outcome is still the accepted code, and the test process was not killed by a signal.
  CallbackOutcome out = server.finish();
  EXPECT_EQ(out.kind, Kind::code);
  EXPECT_EQ(out.code, code43);
}

TEST(CallbackServer, CancelWhileIdleEndsPromptlyAndClosesThePort) {
  RunningServer server;
  // Gives the server time to start waiting for a connection before the flag is set.
  std::this_thread::sleep_for(250ms);
  const auto t0 = std::chrono::steady_clock::now();
  server.cancel->flag.store(true);
  ASSERT_EQ(server.result.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(server.result.get().kind, Kind::none);
  EXPECT_LT(took, 1s);  // about one poll interval; generous on a busy machine
  EXPECT_EQ(connect_loopback(server.port), -1);
}

TEST(CallbackServer, DeadlineEndsWithNone) {
  // 300 ms with no connection, checked every 20 ms, ends with none.
  CallbackServerTimings short_life;
  short_life.deadline = 300ms;
  short_life.poll_interval = 20ms;
  RunningServer server(false, short_life);
  ASSERT_EQ(server.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server.result.get().kind, Kind::none);
  EXPECT_EQ(connect_loopback(server.port), -1);
}

TEST(CallbackServer, AlreadyCancelledServesNothing) {
  auto l = bind_signin_listener();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(set_socket_nonblocking(l->get(), true).ok());
  const uint16_t port = *socket_local_port(l->get());
  // A connection is waiting, yet the flag is tested first.
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string req = get("/oauth/callback?code=" + code43);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  auto cancel = std::make_shared<SigninCancel>();
  cancel->flag.store(true);
  EXPECT_EQ(serve_signin_callback(cancel, l->release(), false).kind, Kind::none);
  // A count of 1 means the server dropped its copy of the cancel pointer before returning.
  EXPECT_EQ(cancel.use_count(), 1);  // the server let go of its reference
  ::close(fd);
  EXPECT_EQ(connect_loopback(port), -1);
}

// A local process that trickles a request one byte every 0.8 s, never
// reaching a pause long enough for the per-receive time-out. It stops when
// the server answers or closes, when told to, or after 20 s.
class SlowDrip {
 public:
  // Connects at construction and starts sending at once on its own thread.
  explicit SlowDrip(uint16_t port) : fd_(connect_loopback(port)) {
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowDrip() { stop(); }
  // Safe to call twice: the thread is joined only if joinable, and the socket is closed only while
  // open.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What the server wrote back, once stopped.
  std::string answer() {
    stop();
    return answer_;
  }

 private:
  void run() {
    if (fd_ < 0) return;
    const std::string bytes = get("/oauth/callback?code=" + code43);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (size_t i = 0; !stop_.load() && std::chrono::steady_clock::now() < give_up; ++i) {
      // `i % size` repeats the request bytes, so the peer keeps sending until it is stopped, fails
      // to send or reaches its 20 s limit.
      if (::send(fd_, &bytes[i % bytes.size()], 1, MSG_NOSIGNAL) != 1) return;
      // Sleep 0.8 s in short steps, collecting whatever the server answers.
      for (int step = 0; step < 8 && !stop_.load(); ++step) {
        pollfd p{fd_, POLLIN, 0};
        // Waits up to 100 ms for the server's answer; eight steps make the 0.8 s between bytes.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // The server closed or the connection failed, so the peer stops.
        if (n <= 0) return;
        answer_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::string answer_;
  std::thread thread_;
};

// The flag and the deadline are looked at between connections only: a
// request that is still arriving when either comes due is read to its end,
// answered and accepted, so a sign-in superseded at that moment can still
// deliver what its server accepted.
TEST(CallbackServer, ARequestUnderWayIsServedWhenCancelOrDeadlineComeDue) {
  struct Case {
    std::string name;
    CallbackServerTimings timings;
    bool cancel_mid_read;
  };
  CallbackServerTimings short_life;
  short_life.deadline = 1s;
  short_life.poll_interval = 20ms;
  const std::vector<Case> cases = {
      {"cancel set while the request arrives", {}, true},
      {"deadline passes while the request arrives", short_life, false},
  };
  // The whole request in slices over about 3 s, each pause below the 1 s
  // receive time-out.
  const std::string request = get("/oauth/callback?code=" + code43);
  std::vector<Piece> slices;
  // step = size/4 + 1 gives four slices. The 98-byte request has a step of 25, so slices start at
  // 0, 25, 50 and 75. At 750 ms each, it takes about 3 s.
  for (size_t i = 0, step = request.size() / 4 + 1; i < request.size(); i += step)
    slices.push_back({request.substr(i, step), 750ms});
  for (const Case& c : cases) {
    RunningServer server(false, c.timings);
    std::future<std::string> answer =
        std::async(std::launch::async, [&] { return exchange(server.port, slices, false); });
    if (c.cancel_mid_read) {
      // At 1.2 s the request is still arriving: the second of four slices has just gone out.
      std::this_thread::sleep_for(1200ms);
      server.cancel->flag.store(true);
    }
    EXPECT_EQ(answer.get(), expected_200(false)) << c.name;
    CallbackOutcome out = server.finish();
    EXPECT_EQ(out.kind, Kind::code) << c.name;
    EXPECT_EQ(out.code, code43) << c.name;
    EXPECT_EQ(connect_loopback(server.port), -1) << c.name;
  }
}

TEST(CallbackServer, CancelDuringASlowPeerEndsTheServerAfterThatConnection) {
  RunningServer server;
  SlowDrip drip(server.port);
  // By now the slow peer's connection is the one being served.
  std::this_thread::sleep_for(1500ms);  // the server is inside that connection now
  const auto t0 = std::chrono::steady_clock::now();
  server.cancel->flag.store(true);
  const bool ended = server.result.wait_for(10s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - t0;
  // The server ends when the peer's 5 s connection budget runs out, about 3.5 s after the flag,
  // not after the peer's 20 s.
  ASSERT_TRUE(ended) << "the server kept reading the slow peer past its connection budget";
  EXPECT_EQ(server.result.get().kind, Kind::none);
  // The slow peer is judged on what it sent within its 5 s (a partial
  // request line: 404), then the flag ends the server.
  EXPECT_EQ(drip.answer(), k404);
  EXPECT_LT(took, 8s);  // about 3.5 s; far below the 20 s the peer would hold it
  EXPECT_EQ(connect_loopback(server.port), -1);
}

TEST(CallbackServer, ASlowPeerCannotKeepTheRealCallbackWaiting) {
  RunningServer server;
  SlowDrip drip(server.port);
  // Lets the slow peer connect first, so the real callback queues behind it.
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  // The browser's callback queues behind the slow peer; the slow one is cut
  // off after its 5 s budget and judged on its partial request line.
  const std::string answer = exchange(server.port, {{get("/oauth/callback?code=" + code43)}}, false);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(answer, expected_200(false));
  EXPECT_LT(took, 12s);  // about 5 s; the peer alone would hold it for 20 s
  CallbackOutcome out = server.finish();
  EXPECT_EQ(out.kind, Kind::code);
  EXPECT_EQ(out.code, code43);
  EXPECT_EQ(drip.answer(), k404);
}

// Two listeners get different, nonzero ports, both bound to 127.0.0.1. A negative descriptor has
// no port.
TEST(SigninListener, BindsLoopbackWithAPortOfTheSystemsChoice) {
  auto a = bind_signin_listener();
  auto b = bind_signin_listener();
  ASSERT_TRUE(a.ok() && b.ok());
  auto pa = socket_local_port(a->get()), pb = socket_local_port(b->get());
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_NE(*pa, 0);
  EXPECT_NE(*pa, *pb);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(a->get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_FALSE(socket_local_port(-1).ok());
}

}  // namespace
}  // namespace talvo
