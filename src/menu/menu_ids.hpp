// The ids of the menu bar's ten custom items: the menu bar gives them to its
// items and the command handler dispatches on them.
#pragma once
#include <string_view>

namespace talvo::menu_ids {

inline constexpr std::string_view check_updates = "check_updates";
inline constexpr std::string_view reload = "reload";
inline constexpr std::string_view zoom_reset = "zoom_reset";
inline constexpr std::string_view zoom_in = "zoom_in";
inline constexpr std::string_view zoom_out = "zoom_out";
inline constexpr std::string_view home = "home";
inline constexpr std::string_view back = "back";
inline constexpr std::string_view forward = "forward";
inline constexpr std::string_view help_method = "help_method";
inline constexpr std::string_view open_in_browser = "open_in_browser";

}  // namespace talvo::menu_ids
