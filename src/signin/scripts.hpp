// The two page scripts a sign-in ends with, and their delivery to the main
// window: evaluated in the site's page when the window shows the site's
// origin, otherwise replaced by a navigation to the site's sign-in page.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "signin/types.hpp"

namespace talvo {

// location.replace to /signin with oauth_error and provider.
std::string signin_failure_script(std::string_view error_code, SigninProvider provider);

// Posts code and verifier to the exchange address with the page's
// credentials and hands the token to /signin in the fragment oauth_token.
std::string signin_success_script(std::string_view provider_name, std::string_view exchange_address,
                                  std::string_view code, std::string_view code_verifier,
                                  const std::optional<std::string>& next);

// Brings the main window forward and runs the script there, or falls back to
// site_url("/signin")?oauth_error=failed&provider=... Never fails.
void deliver_signin_script(const shell::AppHandle& app, const Site& site, const std::string& script,
                           SigninProvider provider);

}  // namespace talvo
