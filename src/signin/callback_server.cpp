// The loopback callback server. Its socket behaviour is fixed to the byte:
// how long it reads, what it judges, what it answers, and when it gives up;
// the browser sees only the return page or an empty 404.
#include "signin/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "net/url.hpp"
#include "text/json_string.hpp"
#include "text/language.hpp"
#include "text/texts.hpp"

namespace talvo {
namespace {

constexpr std::chrono::seconds callback_read_timeout{1};
// The browser sends its request at once; a connection that is still
// trickling bytes after this long is judged on what it sent so far, so one
// local process cannot keep the server from the real callback.
constexpr std::chrono::seconds callback_connection_budget{5};
constexpr std::size_t callback_buffer_capacity = 2048;
constexpr std::size_t callback_read_chunk = 1024;
constexpr std::size_t callback_request_limit = 8191;
constexpr std::size_t code_min_len = 32;
constexpr std::size_t code_max_len = 128;

constexpr std::string_view callback_path = "/oauth/callback";
constexpr std::string_view callback_check_origin = "http://127.0.0.1";

constexpr std::string_view callback_response_headers =
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'\r\n";
static_assert(callback_response_headers.size() == 221);

// The product mark: a gold ring around a light "T", a gold dot beneath it,
// and three light strokes standing for the name.
constexpr std::string_view signin_logo_svg =
    "<svg width=\"142\" height=\"76\" viewBox=\"10 10 153 82\" role=\"img\" aria-label=\"Talvo\">"
    "<circle cx=\"51\" cy=\"51\" r=\"35\" fill=\"none\" stroke=\"#c8a84e\" stroke-width=\"5\"/>"
    "<path d=\"M35 36h32M51 36v31\" fill=\"none\" stroke=\"#e8e1d0\" stroke-width=\"6\" stroke-linecap=\"round\"/>"
    "<circle cx=\"51\" cy=\"77\" r=\"3.5\" fill=\"#f3dc93\"/>"
    "<path d=\"M100 38h56M100 51h44M100 64h52\" fill=\"none\" stroke=\"#e8e1d0\" stroke-width=\"5\" "
    "stroke-linecap=\"round\"/>"
    "<path d=\"M100 77h22\" fill=\"none\" stroke=\"#c8a84e\" stroke-width=\"5\" stroke-linecap=\"round\"/>"
    "</svg>";

int accept_cloexec(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

using Clock = std::chrono::steady_clock;

// Waits until the socket has something to read, for at most `wait`; false on
// a time-out or a failure (an interrupted wait included).
bool wait_readable(int fd, Clock::duration wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(ms)) > 0;
}

// Reads one request the way the server judges it: up to the blank line, past
// the limit, a closed side, a receive that fails, 1 s without a byte, or the
// connection's whole budget spent. The cancel flag and the deadline are not
// looked at here: a request under way is always read to its end and judged,
// and the budget alone keeps a slow peer from holding the server.
void read_request(int fd, std::string& buf) {
  buf.reserve(callback_buffer_capacity);
  char chunk[callback_read_chunk];
  const auto budget_end = Clock::now() + callback_connection_budget;
  for (;;) {
    if (buf.size() >= 4 && buf.find("\r\n\r\n") != std::string::npos) return;
    if (buf.size() > callback_request_limit) return;
    const auto now = Clock::now();
    if (now >= budget_end) return;
    const Clock::duration wait = std::min<Clock::duration>(callback_read_timeout, budget_end - now);
    // Nothing within the wait: a silent peer, or the budget spent.
    if (!wait_readable(fd, wait)) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Returns true when the connection's request was accepted (outcome filled).
bool serve_connection(int fd, bool arabic, CallbackOutcome& outcome) {
  (void)set_socket_nonblocking(fd, false);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(callback_read_timeout.count());
  tv.tv_usec = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string request;
  read_request(fd, request);
  CallbackOutcome verdict = parse_callback_request(request);
  const bool accepted = verdict.kind != CallbackOutcome::Kind::none;
  // A peer that went away makes the send fail; that changes nothing.
  (void)send_all(fd, callback_response(accepted, arabic));
  ::close(fd);
  if (accepted) outcome = std::move(verdict);
  return accepted;
}

}  // namespace

Result<UniqueFd> bind_signin_listener() {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Error{std::strerror(errno)};
  const int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Error{std::strerror(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error{std::strerror(errno)};
  if (::listen(sock.get(), 128) != 0) return Error{std::strerror(errno)};
  return sock;
}

Status set_socket_nonblocking(int fd, bool on) {
  int value = on ? 1 : 0;
  if (::ioctl(fd, FIONBIO, &value) != 0) return Error{std::strerror(errno)};
  return {};
}

Result<uint16_t> socket_local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Error{std::strerror(errno)};
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return Error{"the local address is not an IP address"};
}

CallbackOutcome parse_callback_request(std::string_view bytes) {
  // Only the request line is judged. A line feed is never part of a UTF-8
  // sequence, valid or not, so decoding the bytes before the first one gives
  // the same line as decoding everything and cutting afterwards.
  const auto lf = bytes.find('\n');
  const std::string text = utf8_repaired(lf == std::string_view::npos ? bytes : bytes.substr(0, lf));
  std::string_view line = text;
  if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Exactly three parts between single spaces.
  const auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return CallbackOutcome::none();
  const auto s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) return CallbackOutcome::none();
  const std::string_view method = line.substr(0, s1);
  const std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view version = line.substr(s2 + 1);

  if (method != "GET") return CallbackOutcome::none();
  if (version.substr(0, 5) != "HTTP/") return CallbackOutcome::none();
  const auto q = target.find('?');
  if (q == std::string_view::npos || target.substr(0, q) != callback_path) return CallbackOutcome::none();
  const std::string_view query = target.substr(q + 1);
  if (query.find('#') != std::string_view::npos) return CallbackOutcome::none();

  std::string check;
  check.reserve(callback_check_origin.size() + callback_path.size() + 1 + query.size());
  check.append(callback_check_origin).append(callback_path).append("?").append(query);
  const auto url = net::Url::parse(check);
  if (!url) return CallbackOutcome::none();
  net::QueryPairs pairs = url->query_pairs();
  if (pairs.size() != 1) return CallbackOutcome::none();
  auto& [name, value] = pairs.front();
  if (name == "code") {
    if (value.size() < code_min_len || value.size() > code_max_len || has_non_token_char(value))
      return CallbackOutcome::none();
    return CallbackOutcome::with_code(std::move(value));
  }
  if (name == "error") {
    for (std::string_view known : signin_error_codes)
      if (value == known) return CallbackOutcome::with_error(known);
  }
  return CallbackOutcome::none();
}

std::string render_return_page(bool arabic) {
  const UiTexts& texts = ui_texts(arabic);
  std::string page;
  page.reserve(1800);
  page.append("<!doctype html><html lang=\"")
      .append(language_code(arabic))
      .append("\" dir=\"")
      .append(language_direction(arabic))
      .append(
          "\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
          "<meta name=\"referrer\" content=\"no-referrer\"><title>")
      .append(texts.return_to_app)
      .append(
          "</title><body style=\"margin:0;min-height:100vh;display:grid;place-items:center;"
          "background:#0a0b0f;color:#e0dcd4;font-family:system-ui,-apple-system,'Segoe UI',sans-serif\">"
          "<main style=\"max-width:28rem;padding:2rem;text-align:center\"><div style=\"margin:0 0 1rem\">")
      .append(signin_logo_svg)
      .append("</div><h1 style=\"font-size:1.25rem;font-weight:600\">")
      .append(texts.return_to_app)
      .append("</h1><p style=\"color:#a8a39b;line-height:1.6\">")
      .append(texts.signed_in)
      .append("</p></main></body></html>");
  return page;
}

std::string callback_response(bool accepted, bool arabic) {
  const std::string body = accepted ? render_return_page(arabic) : std::string();
  std::string out;
  out.reserve(400 + body.size());
  out.append("HTTP/1.1 ")
      .append(accepted ? "200 OK" : "404 Not Found")
      .append("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n")
      .append(callback_response_headers)
      .append("Connection: close\r\n\r\n")
      .append(body);
  return out;
}

CallbackOutcome serve_signin_callback(std::shared_ptr<SigninCancel> cancel, int listener_fd, bool arabic) {
  return serve_signin_callback(std::move(cancel), listener_fd, arabic, CallbackServerTimings{});
}

CallbackOutcome serve_signin_callback(std::shared_ptr<SigninCancel> cancel, int listener_fd, bool arabic,
                                      CallbackServerTimings timings) {
  UniqueFd listener(listener_fd);
  const auto deadline = Clock::now() + timings.deadline;
  CallbackOutcome outcome;
  for (;;) {
    if (Clock::now() >= deadline) break;
    if (cancel->is_set()) break;
    const int conn = accept_cloexec(listener.get());
    if (conn < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        std::this_thread::sleep_for(timings.poll_interval);
        continue;
      }
      if (err == ECONNRESET || err == ECONNABORTED || err == EINTR) continue;
      break;
    }
    if (serve_connection(conn, arabic, outcome)) break;
  }
  // Release the flag, then close the port, then answer the sign-in.
  cancel.reset();
  listener.reset();
  return outcome;
}

}  // namespace talvo
