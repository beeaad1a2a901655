// The application's set-up step: builds the one window "main" on the launch
// page with the per-page script and the page configuration, attaches the web
// view's four handlers and then starts the update schedule.
#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "site/site.hpp"

namespace talvo {

// What every page of the main window is told: the site's origin and the
// interface language code.
struct PageConfig {
  std::string site;  // ASCII serialization of the site origin, no trailing "/"
  std::string lang;  // "en" or "ar"
};

inline constexpr std::string_view page_config_placeholder = "__TALVO_CONFIG__";

PageConfig page_config(const Site& site, bool arabic);
// Compact JSON with sorted keys: {"lang":"en","site":"https://talvo.app"}.
std::string page_config_json(const Site& site, bool arabic);
// The per-page script with the page configuration filled in.
std::string main_page_script(const Site& site, bool arabic);

// Called once by the shell on the main thread when the event loop is ready.
// A window-build error is returned (the shell treats it as fatal) and then no
// update schedule is started.
Status setup_main_window(const shell::AppHandle& app);

}  // namespace talvo
