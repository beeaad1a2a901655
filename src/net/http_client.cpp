// The HTTP client over libcurl's easy interface: one handle per exchange,
// nothing shared between exchanges except libcurl's process-wide set-up.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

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

// What the callbacks learn while the exchange runs.
struct Exchange {
  const HttpOptions* options = nullptr;
  long status = 0;
  Headers headers;
  bool has_location = false;
  bool head_done = false;   // the current response's blank line arrived
  bool final_head = false;  // ...and it is the response the caller gets
  long redirects_seen = 0;
  std::string body;
  // The body of a non-final head, kept only in case libcurl does not follow
  // it after all (an unusual 3xx) and it becomes the answer.
  std::string hop_body;
  bool skipped_on_purpose = false;
  bool too_large = false;
  CURL* handle = nullptr;
};

// A head is final unless it is informational or a redirect that libcurl will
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
    // A new response (interim, redirect hop or final): forget the last one.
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
    if (!ex->final_head && ex->status >= 300 && ex->status < 400) ++ex->redirects_seen;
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

}  // namespace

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
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
  if (options.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // libcurl reads most proxy variables itself but, on purpose, never the
  // upper-case HTTP_PROXY; the client honours every variable in either case,
  // so the choice is made here and handed over explicitly.
  const std::string scheme = scheme_of(request.url);
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  else if (scheme == "http") proxy = env_either_case("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env_either_case("all_proxy", "ALL_PROXY");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  std::optional<std::string> no_proxy = env_either_case("no_proxy", "NO_PROXY");
  if (no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy->c_str());

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return Error{"out of memory for request headers"};
    (void)header_list.release();
    header_list.reset(next);
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const CURLcode rc = curl_easy_perform(h);

  if (ex.too_large) return Error{"response body larger than allowed"};
  if (rc == CURLE_TOO_MANY_REDIRECTS) return curl_error(rc, errbuf);
  const bool have_final = ex.head_done && ex.final_head;
  if (rc != CURLE_OK && !(have_final && (rc != CURLE_WRITE_ERROR || ex.skipped_on_purpose)))
    return curl_error(rc, errbuf);
  if (rc == CURLE_OK && !have_final) {
    // Only a 3xx with a Location that libcurl chose not to follow ends here;
    // that answer is then the final one.
    if (!ex.head_done) return Error{"no response head arrived"};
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

}  // namespace talvo::net
