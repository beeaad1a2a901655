// The update schedule and the update check with its dialogs: the silent
// background check (20 s after start, then 6 h after each check ends) and
// the interactive one the menu starts.
#pragma once
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace talvo {

enum class UpdateCheckMode { silent, interactive };

shell::Task<void> update_loop(shell::AppHandle app);
shell::Task<void> menu_update_task(shell::AppHandle app);
shell::Task<void> check_for_updates(shell::AppHandle app, bool interactive);

}  // namespace talvo
