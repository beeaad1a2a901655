// The navigation policy's classification: for one URL, whether the main
// window may load it, hands it to the system, starts a native sign-in or
// refuses it. Pure: reads only the site record and the URL.
#pragma once
#include <optional>
#include <string>

#include "net/url.hpp"
#include "signin/types.hpp"
#include "site/site.hpp"

namespace talvo {

struct NavigationDecision {
  enum class Kind { allow, open_external, native_signin, deny };
  Kind kind = Kind::deny;
  // native_signin only.
  SigninProvider provider = SigninProvider::google;
  std::optional<std::string> next;
  std::optional<std::string> ref;

  friend bool operator==(const NavigationDecision&, const NavigationDecision&) = default;
};

NavigationDecision classify_navigation(const Site& site, const net::Url& url);

}  // namespace talvo
