// The loopback callback server at the end of a browser sign-in: the listener
// it serves, the check of the browser's one request, the bilingual return
// page, and the accept loop that hands the sign-in its outcome. One
// connection at a time; the listener is always closed when the server ends.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "signin/types.hpp"

namespace talvo {

// The error codes a callback may carry, in their stored order; the sign-in
// itself produces only "unavailable" and "failed".
inline constexpr std::array<std::string_view, 6> signin_error_codes = {
    "denied", "unavailable", "account_exists", "email_required", "email_unverified", "failed"};

struct CallbackOutcome {
  enum class Kind { none, code, error };
  Kind kind = Kind::none;
  std::string code;        // kind == code: 32 to 128 token bytes
  std::string_view error;  // kind == error: an entry of signin_error_codes

  static CallbackOutcome none() { return {}; }
  static CallbackOutcome with_code(std::string c) { return {Kind::code, std::move(c), {}}; }
  static CallbackOutcome with_error(std::string_view e) { return {Kind::error, {}, e}; }
};

// 127.0.0.1, port 0, address reuse on, backlog 128, close-on-exec.
Result<UniqueFd> bind_signin_listener();
// FIONBIO on (true) or off.
Status set_socket_nonblocking(int fd, bool on);
// The port of the socket's local address, IPv4 or IPv6.
Result<uint16_t> socket_local_port(int fd);

// The request check: a `code` or `error` outcome when the bytes are an
// acceptable callback request, `none` when the request is rejected.
CallbackOutcome parse_callback_request(std::string_view bytes);

// The page answered to an accepted callback, in English or Arabic.
std::string render_return_page(bool arabic);

// The full response the server writes for a verdict (200 with the page, or
// an empty 404).
std::string callback_response(bool accepted, bool arabic);

struct CallbackServerTimings {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(600);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(100);
};

// Serves the non-blocking listener `listener_fd` (owned from here on, and
// closed before returning) until a callback is accepted, the deadline
// passes, `cancel` is set, or accepting fails for good. Blocks its thread.
// `cancel` and the deadline are tested between connections only; one
// connection is read for at most 5 s, so neither waits longer than that.
CallbackOutcome serve_signin_callback(std::shared_ptr<SigninCancel> cancel, int listener_fd, bool arabic);
CallbackOutcome serve_signin_callback(std::shared_ptr<SigninCancel> cancel, int listener_fd, bool arabic,
                                      CallbackServerTimings timings);

}  // namespace talvo
