// The application menu bar: seven submenus labelled in the interface
// language, the ten custom command items and the shell's predefined items.
// Made once while the application is built; any shell error fails it whole.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace talvo {

inline constexpr std::string_view app_menu_title = "Talvo";
inline constexpr std::string_view about_name = "Talvo";
inline constexpr std::string_view about_copyright = "\xC2\xA9 2026 Talvo";

// The About panel's information: the package version from the configuration
// and the site origin setting without a trailing "/".
shell::AboutInfo about_info(const shell::AppHandle& app);

// The menu factory: the bar, or the first error the shell reported.
Result<shell::MenuBar> build_menu(const shell::AppHandle& app, bool arabic);

// One enabled custom item, with its accelerator when one is given.
Result<shell::CustomItem> menu_item(const shell::AppHandle& app, std::string_view id, std::string_view label,
                                    std::optional<std::string_view> accelerator);

}  // namespace talvo
