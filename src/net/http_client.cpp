// The HTTP client over libcurl's multi interface. Every exchange has its own
// easy handle; one I/O thread, started when an exchange is handed over and
// ended when none is left, drives them all, so a task that waits for an
// answer holds no thread of its own. libcurl itself is loaded on the first
// exchange (see curl_library.hpp).
#include "net/http_client.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "net/curl_library.hpp"
#include "net/proxy_env.hpp"
#include "net/url.hpp"

namespace talvo::net {
namespace {

std::string scheme_of(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ':') return out;
    out.push_back(ascii_lower(static_cast<unsigned char>(c)));
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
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
  const CurlLibrary* curl = nullptr;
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
  if (equals_ignoring_case(name, "location")) ex->has_location = true;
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
    if (ex->curl->easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::size_t>(length) <= ex->options->max_body)
      ex->body.reserve(static_cast<std::size_t>(length));
  }
  ex->body.append(data, n);
  return n;
}

Error curl_error(const CurlLibrary& curl, CURLcode rc, const char* detail) {
  std::string msg = curl.easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') {
    msg += ": ";
    msg += detail;
  }
  return Error{std::move(msg)};
}

using Clock = std::chrono::steady_clock;

std::atomic<ProxyLookup> installed_lookup{nullptr};

// Hosts whose plain-http traffic never leaves the machine.
bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// Whether the exchange may go on from `from` to the redirect target `to`:
// https always; plain http only to a loopback host and only while the
// exchange is still on plain http.
bool redirect_allowed(const Url& from, const Url& to) {
  if (to.scheme() == "https") return true;
  return to.scheme() == "http" && from.scheme() == "http" && is_loopback_host(to.host());
}

// The text libcurl is given for a URL: its serialization without the
// fragment, which is never sent. The URL parser percent-encodes or rewrites
// everything a laxer reader could take another way (backslashes, tabs,
// spaces, a second "@"), so libcurl reads the same host, port and path.
std::string request_target(const Url& url) {
  const std::string& href = url.href();
  return href.substr(0, href.find('#'));
}

// How one hop reaches its address: the proxies to try in order, nullopt
// meaning a direct connection.
struct Route {
  std::vector<std::optional<std::string>> proxies;
};

// The route the desktop's answer gives: its entries of a kind libcurl
// speaks, in the desktop's order.
Result<Route> route_from_desktop(const std::vector<std::string>& answer, const std::string& url) {
  Route route;
  for (const std::string& entry : answer) {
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
  return route;
}

// The first Location header of a response, when it is not empty.
std::optional<std::string_view> location_of(const Headers& headers) {
  for (const auto& [name, value] : headers)
    if (equals_ignoring_case(name, "location")) {
      if (value.empty()) return std::nullopt;
      return std::string_view(value);
    }
  return std::nullopt;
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

void set_method(const CurlLibrary& curl, CURL* h, const std::string& method, const std::string& body) {
  curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl.easy_setopt(h, CURLOPT_NOBODY, 0L);
  if (method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !body.empty()) {
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
      curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
}

// What an exchange needs next after one of its steps.
enum class Next {
  run,      // its handle is ready to run
  look_up,  // the desktop is to be asked for the current address's proxies
  settled,  // its outcome is settled
};

// One exchange: its handle, its request as it stands after the redirects so
// far, and what it has learnt. It moves from hop to hop (and, within a hop,
// from proxy to proxy) on the I/O thread; each step says what it needs next.
class Transfer {
 public:
  Transfer(const CurlLibrary& curl, const HttpRequest& request, const HttpOptions& options, HttpDone done)
      : curl_(curl), options_(options), method_(request.method), body_(request.body), done_(std::move(done)) {
    ex_.options = &options_;
    ex_.curl = &curl_;
  }
  ~Transfer() {
    if (handle_ != nullptr) curl_.easy_cleanup(handle_);
    if (header_list_ != nullptr) curl_.slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }
  // The current address as libcurl and the desktop's lookup are given it.
  const std::string& target() const { return target_; }
  // The lookup to ask, once start_hop has asked for one.
  ProxyLookup lookup() const { return lookup_; }

  // Builds the handle with the settings that hold for every hop. Runs on the
  // caller's thread, so the caller's trust roots are copied before it returns.
  Status prepare(const HttpRequest& request) {
    auto url = Url::parse(request.url);
    if (!url) return Error{"not a valid address: " + request.url};
    if (url->scheme() != "http" && url->scheme() != "https")
      return Error{"not an http or https address: " + url->href()};
    go_to(std::move(*url));
    handle_ = curl_.easy_init();
    if (handle_ == nullptr) return Error{"the HTTP client could not be created"};
    CURL* h = handle_;
    ex_.handle = h;
    auto set = curl_.easy_setopt;
    set(h, CURLOPT_PRIVATE, static_cast<void*>(this));
    set(h, CURLOPT_ERRORBUFFER, errbuf_);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each target is checked
    // before anything is sent to it and gets its own proxy.
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as the URL parser left it: dot segments are already
    // resolved, and nothing is to be rewritten on the way.
    set(h, CURLOPT_PATH_AS_IS, 1L);
    // Every hop's route is chosen here (environment, then desktop), so libcurl
    // reads no proxy variable of its own.
    set(h, CURLOPT_NOPROXY, "");
    // All exchanges share one multi handle; closing each connection after its
    // hop keeps one exchange's connection from ever carrying another's request.
    set(h, CURLOPT_FORBID_REUSE, 1L);
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (options_.ca_pem) {
      // Only the given roots: no bundle file or directory of the system's.
      curl_blob blob{const_cast<char*>(options_.ca_pem->data()), options_.ca_pem->size(), CURL_BLOB_COPY};
      set(h, CURLOPT_CAINFO, nullptr);
      set(h, CURLOPT_CAPATH, nullptr);
      set(h, CURLOPT_CAINFO_BLOB, &blob);
      set(h, CURLOPT_PROXY_CAINFO, nullptr);
      set(h, CURLOPT_PROXY_CAPATH, nullptr);
      set(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
      // The copy is the handle's; the caller's text need not outlive this call.
      options_.ca_pem.reset();
    }
    if (options_.user_agent) set(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
    set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    for (const auto& [name, value] : request.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_.slist_append(header_list_, line.c_str());
      if (next == nullptr) return Error{"out of memory for request headers"};
      header_list_ = next;
    }
    if (header_list_ != nullptr) set(h, CURLOPT_HTTPHEADER, header_list_);

    set(h, CURLOPT_HEADERFUNCTION, &on_header);
    set(h, CURLOPT_HEADERDATA, &ex_);
    set(h, CURLOPT_WRITEFUNCTION, &on_body);
    set(h, CURLOPT_WRITEDATA, &ex_);

    timed_ = options_.total_timeout.count() > 0;
    deadline_ = Clock::now() + options_.total_timeout;
    return {};
  }

  // Points the handle at the current address and chooses its route: a proxy
  // variable that applies decides (no_proxy's exemption included, as for
  // every command-line program); where none does, the installed lookup is to
  // be asked; without one the connection is direct.
  Next start_hop() {
    CURL* h = handle_;
    curl_.easy_setopt(h, CURLOPT_URL, target_.c_str());
    set_method(curl_, h, method_, body_);
    const EnvironmentProxy env = environment_proxy(url_->scheme(), url_->host());
    lookup_ = env.applies ? nullptr : installed_lookup.load();
    if (lookup_ != nullptr) return Next::look_up;
    route_.proxies = {env.proxy};
    proxy_ = 0;
    return start_attempt();
  }

  // Takes in the installed lookup's answer for the current address.
  Next take_lookup(const std::vector<std::string>& answer) {
    auto route = route_from_desktop(answer, target_);
    if (!route) return settle(route.error());
    route_ = std::move(*route);
    proxy_ = 0;
    return start_attempt();
  }

  // When the total time runs out, if it is limited.
  std::optional<Clock::time_point> deadline() const { return timed_ ? std::optional(deadline_) : std::nullopt; }
  // Settles and delivers the exchange whose time ran out while its proxy
  // was looked up.
  void fail_out_of_time() {
    fail(curl_error(curl_, CURLE_OPERATION_TIMEDOUT,
                    ("the total time ran out while the proxy for " + target_ + " was looked up").c_str()));
  }

  // Takes in how the handle's last run ended: the next proxy, the next hop,
  // or the settled outcome.
  Next finished(CURLcode rc) {
    const bool more = proxy_ + 1 < route_.proxies.size();
    if (more && route_.proxies[proxy_] && ex_.status == 0 && proxy_unreachable(rc)) {
      ++proxy_;
      return start_attempt();
    }

    if (ex_.too_large) return settle(Error{"response body larger than allowed"});
    const bool have_final = ex_.head_done && ex_.final_head;
    if (rc != CURLE_OK && !(have_final && (rc != CURLE_WRITE_ERROR || ex_.skipped_on_purpose)))
      return settle(curl_error(curl_, rc, errbuf_));
    if (!ex_.head_done) return settle(Error{"no response head arrived"});

    if (!have_final) {
      // A redirect to follow, unless its Location does not parse against the
      // current address; then the redirect itself is the answer. The URL
      // parser's reading is the one checked and the one sent: libcurl is
      // never left to read the raw Location its own way.
      std::optional<Url> next;
      if (auto location = location_of(ex_.headers)) next = Url::parse(*location, &*url_);
      if (next) {
        if (++redirects_ > options_.max_redirects)
          return settle(Error{"more than " + std::to_string(options_.max_redirects) + " redirects"});
        if (!redirect_allowed(*url_, *next))
          return settle(Error{"a redirect from " + target_ + " to " + request_target(*next) +
                              " was refused: redirects keep to https (plain http only between loopback addresses)"});
        method_ = method_after(method_, ex_.status);
        if (method_ == "GET" || method_ == "HEAD") body_.clear();
        go_to(std::move(*next));
        return start_hop();
      }
      ex_.body = std::move(ex_.hop_body);
    }

    HttpResponse out;
    out.status = ex_.status;
    out.headers = std::move(ex_.headers);
    const bool body_skipped = options_.body_only_on_success && (out.status < 200 || out.status > 299);
    if (!body_skipped) out.body = std::move(ex_.body);
    out.body_complete = rc == CURLE_OK && !body_skipped;
    return settle(std::move(out));
  }

  // Settles with `error` and hands it over at once.
  void fail(Error error) {
    settle(std::move(error));
    deliver();
  }

  // Hands the settled outcome to the caller.
  void deliver() {
    HttpDone done = std::move(done_);
    done(std::move(*outcome_));
  }

 private:
  void go_to(Url url) {
    target_ = request_target(url);
    url_ = std::move(url);
  }

  Next start_attempt() {
    const auto& proxy = route_.proxies[proxy_];
    curl_.easy_setopt(handle_, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (timed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0)
        return settle(curl_error(curl_, CURLE_OPERATION_TIMEDOUT, "the total time ran out between redirects"));
      curl_.easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    errbuf_[0] = '\0';
    ex_.status = 0;
    ex_.headers.clear();
    ex_.has_location = ex_.head_done = ex_.final_head = false;
    ex_.body.clear();
    ex_.hop_body.clear();
    ex_.skipped_on_purpose = ex_.too_large = false;
    return Next::run;
  }

  Next settle(Result<HttpResponse> outcome) {
    outcome_.emplace(std::move(outcome));
    return Next::settled;
  }

  const CurlLibrary& curl_;
  HttpOptions options_;
  std::optional<Url> url_;  // the current address, as parsed
  std::string target_;      // ...and as libcurl is given it
  std::string method_;
  std::string body_;
  HttpDone done_;
  CURL* handle_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Exchange ex_;
  Route route_;
  ProxyLookup lookup_ = nullptr;
  std::size_t proxy_ = 0;
  long redirects_ = 0;
  bool timed_ = false;
  Clock::time_point deadline_{};
  std::optional<Result<HttpResponse>> outcome_;
};

// The I/O thread and the multi handle it drives. The thread starts when an
// exchange is handed over and none is running, and ends as soon as it has no
// exchange left, so an idle program has no such thread and no timer.
// The desktop's proxy lookup may block (automatic configuration, a slow
// settings service), so it never runs here: each one runs on a short-lived
// thread of its own and posts its answer back, while the exchange that asked
// waits aside with its total time-out still counting.
class Driver {
 public:
  static Driver& shared() {
    // Never destroyed: the thread may still be ending when the process exits,
    // and a lookup's thread may answer after that.
    static Driver* driver = new Driver();
    return *driver;
  }

  // Takes over a prepared transfer, whose outcome then arrives through its
  // callback. On an error the transfer stays with the caller.
  Status submit(const CurlLibrary& curl, std::unique_ptr<Transfer>& transfer) {
    std::unique_lock lk(mu_);
    if (multi_ == nullptr) {
      multi_ = curl.multi_init();
      if (multi_ == nullptr) return Error{"the HTTP client could not be created"};
      curl_ = &curl;
    }
    incoming_.push_back(std::move(transfer));
    if (running_) {
      curl.multi_wakeup(multi_);
      return {};
    }
    running_ = true;
    lk.unlock();
    try {
      std::thread([this, &curl] { run(curl); }).detach();
    } catch (...) {
      lk.lock();
      running_ = false;
      // Nothing else can be queued while no thread runs.
      transfer = std::move(incoming_.back());
      incoming_.pop_back();
      return Error{"the HTTP client could not start its thread"};
    }
    return {};
  }

 private:
  // A lookup's answer for the transfer waiting under `id`.
  struct Answer {
    std::uint64_t id;
    std::vector<std::string> proxies;
  };

  void run(const CurlLibrary& curl) {
    pthread_setname_np(pthread_self(), "talvo-http");
    std::size_t active = 0;
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> arrived;
      std::deque<Answer> answers;
      {
        std::lock_guard lk(mu_);
        arrived.swap(incoming_);
        answers.swap(answers_);
        if (arrived.empty() && answers.empty() && active == 0 && waiting_.empty()) {
          running_ = false;
          return;
        }
      }
      for (auto& t : arrived) {
        const Next next = t->start_hop();
        advance(curl, std::move(t), next, active);
      }
      for (auto& answer : answers) {
        auto it = waiting_.find(answer.id);
        if (it == waiting_.end()) continue;  // its exchange already ran out of time
        std::unique_ptr<Transfer> t = std::move(it->second);
        waiting_.erase(it);
        const Next next = t->take_lookup(answer.proxies);
        advance(curl, std::move(t), next, active);
      }

      int still = 0;
      curl.multi_perform(multi_, &still);
      int queued = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        char* priv = nullptr;
        curl.easy_getinfo(h, CURLINFO_PRIVATE, &priv);
        curl.multi_remove_handle(multi_, h);
        --active;
        std::unique_ptr<Transfer> t(reinterpret_cast<Transfer*>(priv));
        const Next next = t->finished(rc);
        advance(curl, std::move(t), next, active);
      }
      // A handle just (re)added has not run yet: go round at once.
      if (relaunched_) {
        relaunched_ = false;
        continue;
      }
      const int wait_ms = expire_waiting();
      if (active == 0 && waiting_.empty()) continue;
      // libcurl shortens the wait to its own next time-out; submit() and a
      // lookup's answer wake it.
      curl.multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  void advance(const CurlLibrary& curl, std::unique_ptr<Transfer> t, Next next, std::size_t& active) {
    switch (next) {
      case Next::run:
        launch(curl, std::move(t), active);
        return;
      case Next::look_up:
        look_up(std::move(t));
        return;
      case Next::settled:
        t->deliver();
        return;
    }
  }

  void launch(const CurlLibrary& curl, std::unique_ptr<Transfer> t, std::size_t& active) {
    if (curl.multi_add_handle(multi_, t->handle()) != CURLM_OK) {
      t->fail(Error{"the HTTP client could not start the request"});
      return;
    }
    (void)t.release();  // owned through the handle's private pointer until it is done
    ++active;
    relaunched_ = true;
  }

  // Asks the transfer's lookup on a thread of its own and parks the transfer
  // until the answer arrives or its time runs out.
  void look_up(std::unique_ptr<Transfer> t) {
    const std::uint64_t id = ++last_lookup_;
    try {
      std::thread([this, id, lookup = t->lookup(), url = t->target()] {
        pthread_setname_np(pthread_self(), "talvo-proxy");
        answered(id, lookup(url));
      }).detach();
    } catch (...) {
      t->fail(Error{"the HTTP client could not look up the proxy for " + t->target()});
      return;
    }
    waiting_.emplace(id, std::move(t));
  }

  // From a lookup's thread.
  void answered(std::uint64_t id, std::vector<std::string> proxies) {
    std::lock_guard lk(mu_);
    // With no I/O thread, nothing waits: the exchange that asked has ended.
    if (!running_) return;
    answers_.push_back({id, std::move(proxies)});
    curl_->multi_wakeup(multi_);
  }

  // Ends the waiting transfers whose time ran out; returns how long the
  // thread may sleep before the next one would.
  int expire_waiting() {
    auto wait = std::chrono::milliseconds(10'000);
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const auto deadline = it->second->deadline();
      if (deadline && now >= *deadline) {
        std::unique_ptr<Transfer> t = std::move(it->second);
        it = waiting_.erase(it);
        t->fail_out_of_time();
        continue;
      }
      if (deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      ++it;
    }
    return static_cast<int>(wait.count());
  }

  std::mutex mu_;
  CURLM* multi_ = nullptr;  // made under mu_, then used by the running thread; curl_multi_wakeup from any thread
  const CurlLibrary* curl_ = nullptr;  // set with multi_
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::deque<Answer> answers_;  // under mu_
  bool running_ = false;
  // Only the I/O thread:
  bool relaunched_ = false;
  std::uint64_t last_lookup_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> waiting_;
};

}  // namespace

void set_proxy_lookup(ProxyLookup lookup) { installed_lookup.store(lookup); }

void http_start(const HttpRequest& request, const HttpOptions& options, HttpDone done) {
  auto curl = curl_library();
  if (!curl) {
    done(curl.error());
    return;
  }
  auto transfer = std::make_unique<Transfer>(**curl, request, options, std::move(done));
  Status st = transfer->prepare(request);
  if (st) st = Driver::shared().submit(**curl, transfer);
  if (!st) transfer->fail(st.error());
}

Result<HttpResponse> http_send(const HttpRequest& request, const HttpOptions& options) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<HttpResponse>> out;
  http_start(request, options, [&](Result<HttpResponse> r) {
    std::lock_guard lk(mu);
    out.emplace(std::move(r));
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace talvo::net
