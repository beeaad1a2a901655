// The main window's identity, shared by every part that acts on it: its
// label, and bringing it forward (a later copy's hand-over, a finished
// sign-in).
#pragma once
#include <string_view>

#include "shell/app.hpp"

namespace talvo {

// The label of the application's only window.
inline constexpr std::string_view main_window_label = "main";

// Unminimize, show and focus the window "main", in that order; every failure
// is ignored and no window means nothing to do.
void show_main_window(const shell::AppHandle& app);

}  // namespace talvo
