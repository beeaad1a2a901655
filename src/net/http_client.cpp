// The HTTP client over libcurl's easy interface: one handle per exchange,
// nothing shared between exchanges except libcurl's process-wide set-up.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/url.hpp"

namespace talvo::net {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A variable from the environment, lower case first, then upper case; an
// empty value counts as unset.
std::optional<std::string> env_either_case(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

std::string scheme_of(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ':') return out;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What the callbacks learn while one hop of the exchange runs.
struct Exchange {
  const HttpOptions* options = nullptr;
  long status = 0;
  Headers headers;
  bool has_location = false;
  bool head_done = false;   // the current response's blank line arrived
  bool final_head = false;  // ...and it is not a redirect about to be followed
  std::string body;
  // The body of a redirect, kept only in case its target cannot be worked
  // out and the redirect becomes the answer.
  std::string hop_body;
  bool skipped_on_purpose = false;
  bool too_large = false;
  CURL* handle = nullptr;
};

// A head is final unless it is informational or a redirect the client will
// follow (a 3xx other than 304 that names a Location, while following is on).
bool head_is_final(const Exchange& ex) {
  if (ex.status < 200) return false;
  if (ex.options->follow_redirects && ex.status >= 300 && ex.status < 400 && ex.status != 304 && ex.has_location)
    return false;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response (interim or the hop's answer): forget the last one.
    ex->headers.clear();
    ex->has_location = false;
    ex->head_done = false;
    ex->final_head = false;
    ex->status = 0;
    ex->hop_body.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      std::size_t i = sp + 1;
      int digits = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
        code = code * 10 + (line[i] - '0');
        ++i;
        ++digits;
      }
      ex->status = code;
    }
    return n;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    ex->head_done = true;
    ex->final_head = head_is_final(*ex);
    return n;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = trim(t.substr(0, colon));
  std::string_view value = trim(t.substr(colon + 1));
  if (iequals(name, "location")) ex->has_location = true;
  ex->headers.emplace_back(std::string(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!ex->final_head) {
    if (ex->hop_body.size() + n <= ex->options->max_body) ex->hop_body.append(data, n);
    return n;
  }
  if (ex->options->body_only_on_success && (ex->status < 200 || ex->status > 299)) {
    ex->skipped_on_purpose = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (ex->body.size() + n > ex->options->max_body) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (ex->body.empty()) {
    // A stated length lets a large body (an update archive) grow once
    // instead of doubling its way up.
    curl_off_t length = -1;
    if (curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::size_t>(length) <= ex->options->max_body)
      ex->body.reserve(static_cast<std::size_t>(length));
  }
  ex->body.append(data, n);
  return n;
}

Error curl_error(CURLcode rc, const char* detail) {
  std::string msg = curl_easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') {
    msg += ": ";
    msg += detail;
  }
  return Error{std::move(msg)};
}

std::atomic<ProxyLookup> installed_lookup{nullptr};

// Hosts whose plain-http traffic never leaves the machine.
bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// Whether the exchange may go on from `from` to the redirect target `to`:
// https always; plain http only to a loopback host and only while the
// exchange is still on plain http.
bool redirect_allowed(std::string_view from, std::string_view to) {
  auto target = Url::parse(to);
  if (!target) return false;
  if (target->scheme() == "https") return true;
  return target->scheme() == "http" && scheme_of(from) == "http" && is_loopback_host(target->host());
}

// How one hop reaches its address: the proxies to try in order, nullopt
// meaning a direct connection.
struct Route {
  std::vector<std::optional<std::string>> proxies;
  // Whether libcurl may still apply NO_PROXY (the environment's rule only).
  std::optional<std::string> no_proxy;
};

Result<Route> route_for(const std::string& url) {
  Route route;
  if (ProxyLookup lookup = installed_lookup.load()) {
    for (const std::string& entry : lookup(url)) {
      const std::string scheme = scheme_of(entry);
      if (scheme == "direct") {
        route.proxies.emplace_back(std::nullopt);
      } else if (scheme == "socks") {
        // A SOCKS proxy of no stated version: version 5, which every current
        // SOCKS server speaks.
        route.proxies.emplace_back("socks5" + entry.substr(scheme.size()));
      } else if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
                 scheme == "socks5" || scheme == "socks5h") {
        route.proxies.emplace_back(entry);
      }
    }
    if (route.proxies.empty()) return Error{"no usable proxy for " + url};
    // The desktop's answer already covers the hosts it exempts.
    route.no_proxy = std::string();
    return route;
  }
  // libcurl reads most proxy variables itself but, on purpose, never the
  // upper-case HTTP_PROXY; the client honours every variable in either case,
  // so the choice is made here and handed over explicitly.
  const std::string scheme = scheme_of(url);
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  else if (scheme == "http") proxy = env_either_case("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env_either_case("all_proxy", "ALL_PROXY");
  route.proxies.push_back(std::move(proxy));
  route.no_proxy = env_either_case("no_proxy", "NO_PROXY");
  return route;
}

// Failures that say the proxy itself could not be used, so the next one in
// the list may be tried.
bool proxy_unreachable(CURLcode rc) {
  return rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT || rc == CURLE_PROXY;
}

// The method of the request after a redirect: 303 turns everything but HEAD
// into GET, and 301 and 302 turn POST into GET, as browsers do.
std::string method_after(std::string_view method, long status) {
  if (status == 303 && method != "HEAD") return "GET";
  if ((status == 301 || status == 302) && method == "POST") return "GET";
  return std::string(method);
}

void set_method(CURL* h, const std::string& method, const std::string& body) {
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
}

}  // namespace

void set_proxy_lookup(ProxyLookup lookup) { installed_lookup.store(lookup); }

Result<HttpResponse> http_send(const HttpRequest& request, const HttpOptions& options) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error{"the HTTP client could not be created"};
  CURL* h = easy.get();

  Exchange ex;
  ex.options = &options;
  ex.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that each target is checked
  // before anything is sent to it and gets its own proxy.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options.ca_pem) {
    // Only the given roots: no bundle file or directory of the system's.
    curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return Error{"out of memory for request headers"};
    (void)header_list.release();
    header_list.reset(next);
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  using Clock = std::chrono::steady_clock;
  const bool timed = options.total_timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.total_timeout;

  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  long redirects = 0;
  for (;;) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    set_method(h, method, body);
    auto route = route_for(url);
    if (!route) return route.error();
    curl_easy_setopt(h, CURLOPT_NOPROXY, route->no_proxy ? route->no_proxy->c_str() : nullptr);

    CURLcode rc = CURLE_OK;
    for (std::size_t i = 0; i < route->proxies.size(); ++i) {
      const auto& proxy = route->proxies[i];
      curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
      if (timed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return curl_error(CURLE_OPERATION_TIMEDOUT, "the total time ran out between redirects");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
      }
      errbuf[0] = '\0';
      ex.status = 0;
      ex.headers.clear();
      ex.has_location = ex.head_done = ex.final_head = false;
      ex.body.clear();
      ex.hop_body.clear();
      ex.skipped_on_purpose = ex.too_large = false;
      rc = curl_easy_perform(h);
      const bool more = i + 1 < route->proxies.size();
      if (!(more && proxy && ex.status == 0 && proxy_unreachable(rc))) break;
    }

    if (ex.too_large) return Error{"response body larger than allowed"};
    const bool have_final = ex.head_done && ex.final_head;
    if (rc != CURLE_OK && !(have_final && (rc != CURLE_WRITE_ERROR || ex.skipped_on_purpose)))
      return curl_error(rc, errbuf);
    if (!ex.head_done) return Error{"no response head arrived"};

    if (!have_final) {
      // A redirect to follow, unless libcurl cannot make out where it leads;
      // then the redirect itself is the answer.
      char* next = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
        if (++redirects > options.max_redirects)
          return Error{"more than " + std::to_string(options.max_redirects) + " redirects"};
        if (!redirect_allowed(url, next))
          return Error{"a redirect from " + url + " to " + std::string(next) +
                       " was refused: redirects keep to https (plain http only between loopback addresses)"};
        method = method_after(method, ex.status);
        if (method == "GET" || method == "HEAD") body.clear();
        url = next;
        continue;
      }
      ex.body = std::move(ex.hop_body);
    }

    HttpResponse out;
    out.status = ex.status;
    out.headers = std::move(ex.headers);
    const bool body_skipped = options.body_only_on_success && (out.status < 200 || out.status > 299);
    if (!body_skipped) out.body = std::move(ex.body);
    out.body_complete = rc == CURLE_OK && !body_skipped;
    return out;
  }
}

}  // namespace talvo::net
