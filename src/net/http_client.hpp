// A small HTTP/1.1 client over libcurl for the few requests the application
// makes (the sign-in's provider check, the updater's manifest and archive).
// Exchanges run on the client's own I/O thread: a caller either waits for
// the outcome (http_send) or is called back with it (http_start).
// Each request states its own trust, time-out and header settings; the
// client itself keeps every redirect on https, sends each hop to the address
// exactly as the URL parser read it, and chooses each hop's proxy from the
// environment or, where no variable applies, the desktop.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace talvo::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpOptions {
  // Total time for the whole exchange, redirects and body included; 0: none.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = true;
  long max_redirects = 10;
  // PEM roots to trust instead of the system store (the sign-in's built-in set).
  std::optional<std::string_view> ca_pem;
  std::optional<std::string> user_agent;
  // Read the body only for a final status in 200..299 (otherwise it is left unread).
  bool body_only_on_success = false;
  // Largest body accepted; a larger one ends the exchange with an error.
  std::size_t max_body = 512u * 1024u * 1024u;
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;
  // False when the status arrived but the body did not finish (time-out,
  // broken connection, or left unread on purpose).
  bool body_complete = false;
};

// Sends the request. An error means no final response head arrived (an
// address that does not parse, name resolution, connection, TLS, proxy, too
// many redirects, a refused redirect, time-out). The address and every
// redirect's Location (resolved against the address it came from) are read
// by the URL parser, and what it read is both what is checked and what is
// sent. A redirect is followed only to https, or to plain http on a loopback
// host while the exchange is still on plain http: nothing ever steps down
// from https. HTTP/1.1, TLS 1.2 or newer, peer and host name always
// verified. No Accept-Encoding is sent unless the caller adds one.
//
// Each hop's proxy: when a proxy variable applies to its address
// (https_proxy or http_proxy by its scheme, else all_proxy, either case,
// lower case first), that proxy; when no_proxy exempts its host, none; only
// where no variable applies, the installed lookup's answer (none without
// one). The total time-out counts the lookup too.
Result<HttpResponse> http_send(const HttpRequest& request, const HttpOptions& options);

// Receives the outcome of one exchange, on the client's I/O thread (or on the
// caller's, when the exchange cannot even start); it must return quickly.
using HttpDone = std::function<void(Result<HttpResponse>)>;

// Starts the same exchange as http_send and returns at once; `done` is
// called exactly once with the outcome. Nothing of the arguments needs to
// outlive the call.
void http_start(const HttpRequest& request, const HttpOptions& options, HttpDone done);

// The proxies for one address, in the order to try them: each a proxy URL
// ("http://host:port", "socks5://host:port", ...) or "direct://" for none.
// Called once per address no proxy variable speaks for (every redirect is
// looked up anew), each time on a short-lived thread of its own, never the
// client's I/O thread: it may block, its time counts against the exchange's
// total time-out, and an answer that comes after that is dropped. It must be
// thread-safe.
using ProxyLookup = std::vector<std::string> (*)(const std::string& url);

// Installs the desktop's lookup (the window shell does, at start-up), so
// that where the environment names no proxy the client goes the way the web
// view goes. Null uninstalls.
void set_proxy_lookup(ProxyLookup lookup);

}  // namespace talvo::net
