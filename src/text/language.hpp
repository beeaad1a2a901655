// The interface language, chosen once at start-up from the user's first
// preferred language, and held everywhere as one bool (true = Arabic).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

enum class UiLanguage { english, arabic };

// The system's rule over the first preferred language tag (none: english).
UiLanguage ui_language_from_tag(std::optional<std::string_view> first_tag);
// The platform's reader: the first entry of LANGUAGE, then LC_ALL,
// LC_MESSAGES, LANG; "C", "POSIX" or nothing gives none.
std::optional<std::string> first_preferred_language();
UiLanguage detect_ui_language();

inline std::string_view language_code(bool arabic) { return arabic ? "ar" : "en"; }
inline std::string_view language_direction(bool arabic) { return arabic ? "rtl" : "ltr"; }

}  // namespace talvo
