// The window title follows the page title; a title of nothing but white
// space (as Unicode defines it) shows the product name instead.
#include "window/title.hpp"

#include <optional>

#include "base/text.hpp"
#include "text/texts.hpp"

namespace talvo {

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text is well-formed UTF-8 and every character is white
// space. A byte that does not start a well-formed character counts as
// something worth showing.
bool is_blank(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = next_code_point(text, at);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

}  // namespace

std::string title_for_page(const std::string& title) { return is_blank(title) ? std::string(fallback_title) : title; }

void on_title_changed(shell::Window& window, const std::string& title) {
  (void)window.set_title(title_for_page(title));
}

}  // namespace talvo
