// The application state: one instance for the life of the process, held by
// the shell's state registry. `site` and `arabic` never change; `zoom` and
// `current_signin` each have their own lock.
#pragma once
#include <memory>
#include <mutex>

#include "signin/types.hpp"
#include "site/site.hpp"

namespace talvo {

struct AppState {
  AppState(Site s, bool is_arabic) : site(std::move(s)), arabic(is_arabic) {}

  const Site site;
  // The registry hands out shared read access; the two locked fields are the
  // only parts that change, each under its own lock.
  mutable std::mutex zoom_lock;
  mutable double zoom = 1.0;  // guarded by zoom_lock
  mutable std::mutex signin_lock;
  mutable std::shared_ptr<SigninCancel> current_signin;  // guarded by signin_lock
  const bool arabic;
};

}  // namespace talvo
