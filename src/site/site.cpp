// The site record and its two questions: does a URL belong to the site, and
// what is the site's URL for a path. The allowed hosts are a built-in list of
// their own, not derived from the origins at run time.
#include "site/site.hpp"

#include <string>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "talvo_settings.hpp"

namespace talvo {

namespace {

net::Url parse_origin(std::string_view text, std::string_view fatal_message) {
  auto url = net::Url::parse(text);
  if (!url) fatal(fatal_message, std::string("not an absolute URL: ") + std::string(text));
  return std::move(*url);
}

// The host lower-cased, then ":port" when the URL names a non-default port,
// compared with one entry without building the candidate text.
bool matches_entry(std::string_view host, std::string_view port_digits, std::string_view entry) {
  const size_t port_len = port_digits.empty() ? 0 : port_digits.size() + 1;
  if (entry.size() != host.size() + port_len) return false;
  for (size_t i = 0; i < host.size(); ++i)
    if (ascii_lower(host[i]) != entry[i]) return false;
  if (port_len == 0) return true;
  return entry[host.size()] == ':' && entry.substr(host.size() + 1) == port_digits;
}

// An allowed host as the URL parser writes a host: ASCII letters in lower
// case, a non-ASCII domain in its ASCII form, IPv4 addresses dotted, and the
// scheme's default port left out. Only that form can ever equal a parsed
// URL's host, so the built-in texts are brought to it once, here. A text that
// is not a bare host (with a port) for the site's scheme stays as written.
std::string parser_host(std::string_view scheme, std::string_view entry) {
  if (scheme != "https" && scheme != "http") return std::string(entry);
  std::string text(scheme);
  text.append("://").append(entry).append("/");
  auto url = net::Url::parse(text);
  if (!url || !url->has_host()) return std::string(entry);
  std::string host = url->host_with_port();
  // Nothing but the host and port may have been in the text (no user, path,
  // query or fragment smuggled in).
  if (url->href() != std::string(scheme) + "://" + host + "/") return std::string(entry);
  return host;
}

}  // namespace

Site make_site(std::string_view origin, std::string_view api_origin, std::vector<std::string> allowed_hosts) {
  Site site{parse_origin(origin, "valid site origin"), parse_origin(api_origin, "valid API origin"),
            std::move(allowed_hosts)};
  for (std::string& entry : site.allowed_hosts) entry = parser_host(site.origin.scheme(), entry);
  return site;
}

Site new_site() {
  std::vector<std::string> hosts;
  for (std::string_view h : settings::allowed_hosts_setting) hosts.emplace_back(h);
  return make_site(settings::site_origin_setting, settings::api_origin_setting, std::move(hosts));
}

bool is_site_url(const Site& site, const net::Url& url) {
  const std::string_view scheme = url.scheme();
  if (scheme != "https" && !(scheme == "http" && site.origin.scheme() == "http")) return false;
  if (!url.has_host()) return false;
  const std::string_view host = url.host();
  if (host.empty()) return false;

  char digits[8];
  size_t n = 0;
  if (auto port = url.port()) {
    char rev[8];
    size_t k = 0;
    unsigned v = *port;
    do {
      rev[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0) digits[n++] = rev[--k];
  }
  const std::string_view port_digits(digits, n);

  for (const std::string& entry : site.allowed_hosts)
    if (matches_entry(host, port_digits, entry)) return true;
  return false;
}

net::Url site_url(const Site& site, std::string_view path) {
  if (auto joined = site.origin.join(path)) return std::move(*joined);
  return site.origin;
}

}  // namespace talvo
