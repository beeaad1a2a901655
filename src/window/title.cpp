// The window title follows the page title; a title of nothing but white
// space (as Unicode defines it) shows the product name instead.
#include "window/title.hpp"

namespace talvo {

namespace {

constexpr std::string_view fallback_title = "Talvo";

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when every character is white space. Any byte that does not start a
// well-formed character counts as something worth showing.
bool is_blank(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t c;
    int len;
    if (p[0] < 0x80) {
      c = p[0];
      len = 1;
    } else if ((p[0] & 0xE0) == 0xC0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      c = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      len = 2;
    } else if ((p[0] & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      c = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      len = 3;
    } else {
      return false;  // four-byte characters hold no white space either
    }
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800)) return false;  // overlong forms
    if (!is_white_space(c)) return false;
    p += len;
  }
  return true;
}

}  // namespace

std::string title_for_page(const std::string& title) { return is_blank(title) ? std::string(fallback_title) : title; }

void on_title_changed(shell::Window& window, const std::string& title) {
  (void)window.set_title(title_for_page(title));
}

}  // namespace talvo
