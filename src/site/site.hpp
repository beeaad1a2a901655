// The site record: which origin the application serves and which URLs are
// the site's own. Made once at start-up from the built-in settings; immutable.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "net/url.hpp"

namespace talvo {

struct Site {
  net::Url origin;
  net::Url api_origin;
  std::vector<std::string> allowed_hosts;  // lower case; "host" or "host:port"
};

// Parses the built-in settings; fatal "valid site origin" / "valid API origin".
Site new_site();
// Builds a record from given texts (new_site uses the built-in ones).
Site make_site(std::string_view origin, std::string_view api_origin, std::vector<std::string> allowed_hosts);
bool is_site_url(const Site& site, const net::Url& url);
net::Url site_url(const Site& site, std::string_view path);

}  // namespace talvo
