// The navigation policy of the main window: for one URL, whether the window
// may load it, hands it to the system, starts a native sign-in or refuses it.
// The classification is pure (site record and URL only); the policy carries
// it out.
#pragma once
#include <optional>
#include <string>

#include "net/url.hpp"
#include "shell/app.hpp"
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

// Runs on the main thread for every navigation the main window's web view
// reports: true lets it load; otherwise it is carried out here (handed to the
// system browser, or a native sign-in started) and refused.
bool navigation_policy(const shell::AppHandle& app, const net::Url& url);
bool on_navigation(const shell::AppHandle& app, const net::Url& url);

}  // namespace talvo
