// The forty interface texts, once in English and once in Arabic. Every
// native text the application shows comes from here.
#pragma once
#include <string_view>

namespace talvo {

struct UiTexts {
  std::string_view about, check_updates, file, close_window, quit, edit, undo, redo, cut, copy, paste,
      select_all, view, reload, zoom_reset, zoom_in, zoom_out, enter_full_screen, go, home, back, forward,
      window, minimize, zoom, help, help_method, open_in_browser, hide, hide_others, show_all, services,
      update_title, update_available, install_and_restart, later, up_to_date, check_failed, return_to_app,
      signed_in;
};

extern const UiTexts ui_texts_en;
extern const UiTexts ui_texts_ar;

inline const UiTexts& ui_texts(bool arabic) { return arabic ? ui_texts_ar : ui_texts_en; }

// The window title before a page names one and while its title is blank; the
// same in both languages.
inline constexpr std::string_view fallback_title = "Talvo";

}  // namespace talvo
