// One native sign-in through the system browser, from the intercepted
// authorize navigation to the script handed to the main window.
#pragma once
#include "shell/runtime.hpp"
#include "signin/types.hpp"

namespace talvo {

shell::Task<void> run_native_signin(SigninRequest request);

}  // namespace talvo
