// The update schedule and the update check with its dialogs: the silent
// background check (20 s after start, then 6 h after each check ends) and
// the interactive one the menu starts. Checks take no lock, so a menu check
// may run beside the scheduled one, each with its own dialogs.
#pragma once
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace talvo {

enum class UpdateCheckMode { silent, interactive };

// The level of an update dialog.
enum class NoticeKind { info = 0, warning = 1 };

inline constexpr unsigned long first_update_delay = 20;  // seconds
inline constexpr unsigned long update_interval = 21600;  // seconds, from the end of a check
inline constexpr std::string_view version_placeholder = "{version}";

shell::Task<void> update_loop(shell::AppHandle app);
shell::Task<void> menu_update_task(shell::AppHandle app);
shell::Task<void> check_for_updates(shell::AppHandle app, bool interactive);
shell::Task<void> check_for_updates(shell::AppHandle app, UpdateCheckMode mode);

// Shows one notice (title `update_title`, a single OK button) and waits for it.
void show_update_notice(const shell::AppHandle& app, std::string_view message, NoticeKind kind);

// `update_available` with every "{version}" replaced by `version`, scanning
// left to right; the inserted text is not searched again.
std::string update_prompt_message(std::string_view text, std::string_view version);

}  // namespace talvo
