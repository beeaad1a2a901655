// The interface language. The platform reader follows the usual POSIX order
// for message catalogues (LANGUAGE's first entry, then LC_ALL, LC_MESSAGES,
// LANG) and gives the first preferred language or nothing; the rule on top
// of it is the product's own: Arabic when the tag begins with "ar".
#include "text/language.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace talvo {

UiLanguage ui_language_from_tag(std::optional<std::string_view> first_tag) {
  if (!first_tag || first_tag->empty() || !is_valid_utf8(*first_tag)) return UiLanguage::english;
  const std::string_view tag = *first_tag;
  if (tag.size() < 2) return UiLanguage::english;
  // A plain prefix test: "arn" chooses Arabic as well.
  return starts_with_ignoring_case(tag, "ar") ? UiLanguage::arabic : UiLanguage::english;
}

namespace {

// The value of the first of these variables that is set and not empty.
std::optional<std::string_view> locale_variable() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_preferred_language() {
  const auto value = locale_variable();
  if (!value) return std::nullopt;
  // LANGUAGE is a colon-separated list; the others hold one locale. Only the
  // first non-empty entry counts.
  std::string_view entry;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!entry.empty()) break;
  }
  // language[_territory][.codeset][@modifier]: keep language and territory.
  entry = entry.substr(0, entry.find_first_of(".@"));
  if (entry.empty() || entry == "C" || entry == "POSIX") return std::nullopt;
  return std::string(entry);
}

UiLanguage detect_ui_language() {
  const auto tag = first_preferred_language();
  return ui_language_from_tag(tag ? std::optional<std::string_view>(*tag) : std::nullopt);
}

}  // namespace talvo
