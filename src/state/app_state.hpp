// The application state: one instance for the life of the process, held by
// the shell's state registry, which hands out shared read access. `site` and
// `arabic` never change; the zoom factor and the current sign-in are the only
// parts that do, each behind its own lock that only this class takes.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "site/site.hpp"

namespace talvo {

// Set (never cleared) when a newer sign-in replaces this one.
struct SigninCancel {
  std::atomic<bool> flag{false};
  bool is_set() const { return flag.load(); }
};

class AppState {
 public:
  AppState(Site s, bool is_arabic) : site(std::move(s)), arabic(is_arabic) {}

  const Site site;
  const bool arabic;

  // Under the zoom lock: the factor becomes `next(current)`, then `apply`
  // gets it before the lock is released, so steps reach the web view in the
  // order they were stored. Returns the new factor.
  template <class Next, class Apply>
  double step_zoom(Next&& next, Apply&& apply) const {
    std::unique_lock lock = take(zoom_lock_, "zoom lock");
    zoom_ = next(zoom_);
    apply(zoom_);
    return zoom_;
  }
  double zoom() const;

  // Under the sign-in lock: `cancel` becomes the current sign-in, and the one
  // it replaces, if any, is told to stop.
  void replace_signin(std::shared_ptr<SigninCancel> cancel) const;
  std::shared_ptr<SigninCancel> current_signin() const;

 private:
  // Locks `m`; a lock that cannot be taken is a broken expectation.
  static std::unique_lock<std::mutex> take(std::mutex& m, const char* what);

  mutable std::mutex zoom_lock_;
  mutable double zoom_ = 1.0;  // guarded by zoom_lock_
  mutable std::mutex signin_lock_;
  mutable std::shared_ptr<SigninCancel> current_signin_;  // guarded by signin_lock_
};

}  // namespace talvo
