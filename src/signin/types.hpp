// What every sign-in part shares: the provider, the cancellation flag of one
// sign-in, and the request the navigation policy hands to the sign-in task.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "site/site.hpp"
#include "state/app_state.hpp"

namespace talvo {

enum class SigninProvider : uint8_t { google = 0, apple = 1, microsoft = 2 };

// A provider's sign-in paths on the site and its API: this prefix, the
// provider's name, then what is asked ("/authorize", "/native/start").
inline constexpr std::string_view provider_path_prefix = "/api/v1/auth/oauth/";

inline std::string_view provider_name(SigninProvider p) {
  switch (p) {
    case SigninProvider::google:
      return "google";
    case SigninProvider::apple:
      return "apple";
    case SigninProvider::microsoft:
      return "microsoft";
  }
  return "google";
}

struct SigninRequest {
  shell::AppHandle app;
  Site site;
  std::optional<std::string> ref;
  std::optional<std::string> next;
  std::shared_ptr<SigninCancel> cancel;
  bool arabic = false;
  SigninProvider provider = SigninProvider::google;
};

}  // namespace talvo
