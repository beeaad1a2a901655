/*
 * The out-of-line AppState members: each one takes its own lock through take, so a mutex that
 * cannot be locked ends the process instead of throwing, and then reads or swaps its guarded
 * field.
 */
#include "state/app_state.hpp"

#include <system_error>
#include <utility>

#include "base/fatal.hpp"

namespace talvo {

std::unique_lock<std::mutex> AppState::take(std::mutex& m, const char* what) {
  std::unique_lock<std::mutex> lock(m, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error& e) {
    fatal(what, e.what());
  }
  return lock;
}

double AppState::zoom() const {
  std::unique_lock lock = take(zoom_lock_, "zoom lock");
  return zoom_;
}

void AppState::replace_signin(std::shared_ptr<SigninCancel> cancel) const {
  std::unique_lock lock = take(signin_lock_, "sign-in lock");
  std::shared_ptr<SigninCancel> old = std::exchange(current_signin_, std::move(cancel));
  // The old flag is set before the lock is released, so once another caller can read the new
  // current sign-in, the replaced one is already flagged.
  if (old) old->flag.exchange(true, std::memory_order_seq_cst);
}

std::shared_ptr<SigninCancel> AppState::current_signin() const {
  std::unique_lock lock = take(signin_lock_, "sign-in lock");
  return current_signin_;
}

}  // namespace talvo
