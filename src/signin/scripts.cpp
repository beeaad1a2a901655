// The sign-in scripts. Each template's slots {0}, {1}... are filled with JSON
// string literals of the values, never with raw text. The script tests read
// these templates from this file, so each stays one raw string literal
// named *_script_template.
#include "signin/scripts.hpp"

#include <array>
#include <memory>

#include "state/main_window.hpp"
#include "text/json_string.hpp"

namespace talvo {
namespace {

constexpr std::string_view failure_script_template =
    R"js(location.replace("/signin?" + new URLSearchParams({ oauth_error: {0}, provider: {1} }).toString());)js";

constexpr std::string_view success_script_template = R"js((async () => {
  const fail = () => {
    location.replace("/signin?" + new URLSearchParams({ oauth_error: "failed", provider: {0} }).toString());
  };
  try {
    const response = await fetch({1}, {
      method: "POST",
      credentials: "include",
      cache: "no-store",
      headers: { "Content-Type": "application/json", "X-Talvo-Client": "desktop" },
      body: JSON.stringify({ code: {2}, code_verifier: {3} }),
    });
    if (!response.ok) {
      fail();
      return;
    }
    const answer = await response.json();
    if (typeof answer.access_token !== "string") {
      fail();
      return;
    }
    const target = new URL("/signin?" + new URLSearchParams({ next: {4} }).toString(), location.href);
    const samePage = target.pathname === location.pathname && target.search === location.search;
    location.replace(target.pathname + target.search + "#oauth_token=" + encodeURIComponent(answer.access_token));
    // A new fragment alone loads nothing, and the site would never see the token.
    if (samePage) location.reload();
  } catch (_) {
    fail();
  }
})();)js";

// One pass over the template: a value that itself reads "{1}" stays as it is.
template <std::size_t N>
std::string fill(std::string_view tmpl, const std::array<std::string_view, N>& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
        static_cast<std::size_t>(tmpl[i + 1] - '0') < N) {
      out += json_string(values[static_cast<std::size_t>(tmpl[i + 1] - '0')]);
      i += 3;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

}  // namespace

std::string signin_failure_script(std::string_view error_code, SigninProvider provider) {
  return fill<2>(failure_script_template, {error_code, provider_name(provider)});
}

std::string signin_success_script(std::string_view provider_name, std::string_view exchange_address,
                                  std::string_view code, std::string_view code_verifier,
                                  const std::optional<std::string>& next) {
  const std::string_view next_path = next ? std::string_view(*next) : std::string_view("/home");
  return fill<5>(success_script_template, {provider_name, exchange_address, code, code_verifier, next_path});
}

void deliver_signin_script(const shell::AppHandle& app, const Site& site, const std::string& script,
                           SigninProvider provider) {
  show_main_window(app);
  std::shared_ptr<shell::Window> window = app.window(main_window_label);
  if (!window) return;

  // The address is read and the script evaluated in two separate requests;
  // a page that navigates in between receives the script in its new document.
  auto current = window->url();
  if (current.ok() && is_site_url(site, *current) && current->origin() == site.origin.origin()) {
    (void)window->eval(script);
    return;
  }
  net::Url fallback = site_url(site, "/signin");
  fallback.append_query_pairs({{"oauth_error", "failed"}, {"provider", std::string(provider_name(provider))}});
  (void)window->navigate(fallback);
}

}  // namespace talvo
