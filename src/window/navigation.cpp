// The navigation policy of the main window. It keeps the window on the app
// pages and the site, lets content without an address of its own load, hands
// web, mail and telephone addresses to the system, refuses the rest, and
// turns a site navigation to a provider's authorize path into a native
// sign-in. This is the only place a native sign-in starts.
#include "window/navigation.hpp"

#include <array>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/fatal.hpp"
#include "shell/runtime.hpp"
#include "signin/signin.hpp"
#include "state/app_state.hpp"
#include "text/json_string.hpp"

namespace talvo {

namespace {

constexpr std::string_view authorize_segment = "authorize";
constexpr std::array<std::string_view, 4> external_schemes = {"http", "https", "tel", "mailto"};
constexpr size_t next_max_len = 512;
constexpr size_t ref_max_len = 64;

bool is_app_page(const net::Url& url) {
  return url.host() == shell::app_asset_host && url.scheme() == shell::app_asset_scheme && url.username().empty() &&
         url.password().empty() && !url.port();
}

// A path to return to on the site: it must start with one "/" (so that it
// stays on the site's origin) and hold no backslash, which browsers treat as
// a slash.
std::optional<std::string> accept_next(std::string value) {
  if (value.empty() || value[0] != '/') return std::nullopt;
  if (value.size() > 1 && value[1] == '/') return std::nullopt;
  if (value.find('\\') != std::string::npos) return std::nullopt;
  if (value.size() > next_max_len) return std::nullopt;
  return value;
}

std::optional<std::string> accept_ref(std::string value) {
  if (value.empty() || value.size() > ref_max_len || has_non_token_char(value)) return std::nullopt;
  return value;
}

// The authorize path is exactly prefix + provider + "/authorize": no
// decoding, no other case, nothing after it, not even a "/".
std::optional<SigninProvider> authorize_provider(std::string_view path) {
  if (!path.starts_with(provider_path_prefix)) return std::nullopt;
  const std::string_view rest = path.substr(provider_path_prefix.size());
  for (SigninProvider p : {SigninProvider::google, SigninProvider::apple, SigninProvider::microsoft}) {
    const std::string_view name = provider_name(p);
    if (rest.size() == name.size() + 1 + authorize_segment.size() && rest.starts_with(name) &&
        rest[name.size()] == '/' && rest.substr(name.size() + 1) == authorize_segment)
      return p;
  }
  return std::nullopt;
}

NavigationDecision decide(NavigationDecision::Kind kind) {
  NavigationDecision d;
  d.kind = kind;
  return d;
}

}  // namespace

NavigationDecision classify_navigation(const Site& site, const net::Url& url) {
  using Kind = NavigationDecision::Kind;
  if (is_app_page(url)) return decide(Kind::allow);

  const std::string_view scheme = url.scheme();
  if (scheme == "about" || scheme == "data") return decide(Kind::allow);
  if (scheme == "blob") {
    auto inner = net::Url::parse(url.pathname());
    if (inner && is_site_url(site, *inner)) return decide(Kind::allow);
  }

  if (is_site_url(site, url)) {
    const auto provider = authorize_provider(url.pathname());
    if (!provider) return decide(Kind::allow);
    NavigationDecision d = decide(Kind::native_signin);
    d.provider = *provider;
    // The first pair of each key decides, even when it is refused.
    const net::QueryPairs pairs = url.query_pairs();
    for (const auto& [key, value] : pairs)
      if (key == "next") {
        d.next = accept_next(value);
        break;
      }
    for (const auto& [key, value] : pairs)
      if (key == "ref") {
        d.ref = accept_ref(value);
        break;
      }
    return d;
  }

  for (std::string_view s : external_schemes)
    if (scheme == s) return decide(Kind::open_external);
  return decide(Kind::deny);
}

namespace {

void start_native_signin(const shell::AppHandle& app, const AppState& state, NavigationDecision decision) {
  auto cancel = std::make_shared<SigninCancel>();
  state.replace_signin(cancel);

  SigninRequest request{.app = app.clone(),
                        .site = state.site,
                        .ref = std::move(decision.ref),
                        .next = std::move(decision.next),
                        .cancel = std::move(cancel),
                        .arabic = state.arabic,
                        .provider = decision.provider};
  shell::Runtime::shared().spawn(run_native_signin(std::move(request)));
}

}  // namespace

bool navigation_policy(const shell::AppHandle& app, const net::Url& url) {
  const AppState& state = app.state<AppState>();
  NavigationDecision decision = classify_navigation(state.site, url);
  switch (decision.kind) {
    case NavigationDecision::Kind::allow:
      return true;
    case NavigationDecision::Kind::open_external:
      (void)app.open_url(url.href());
      return false;
    case NavigationDecision::Kind::native_signin:
      start_native_signin(app, state, std::move(decision));
      return false;
    case NavigationDecision::Kind::deny:
      return false;
  }
  return false;
}

bool on_navigation(const shell::AppHandle& app, const net::Url& url) { return navigation_policy(app, url); }

}  // namespace talvo
