/*
 * Implements the byte-level text helpers declared in the header. Both placeholder replacements
 * share one loop, replace_found, and differ only in the search function passed to it. Validation
 * and repair both step through the text with next_code_point, so they agree on which bytes are
 * ill-formed. The string-returning forms of percent-decoding and repair reserve the input's size
 * and hand the work to their appending twins.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace talvo {

namespace {

// U+FFFD encoded as UTF-8; append_utf8_repaired writes it once for each ill-formed subpart.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

size_t find_ignoring_case(std::string_view text, std::string_view needle, size_t from) {
  // The condition keeps at least needle.size() bytes after at, so substr always yields a
  // full-length window. Callers only pass from <= text.size(), so the subtraction does not wrap.
  for (size_t at = from; needle.size() <= text.size() - at; ++at)
    if (equals_ignoring_case(text.substr(at, needle.size()), needle)) return at;
  return std::string_view::npos;
}

template <typename Find>
std::string replace_found(std::string_view text, std::string_view placeholder, std::string_view replacement,
                          Find find) {
  // An empty placeholder would match at every position without advancing, so the text is returned
  // unchanged.
  if (placeholder.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = find(text, placeholder, from); at != std::string_view::npos; at = find(text, placeholder, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    // Searching resumes after the match, never inside the replacement, so matches never overlap:
    // "aaa" with placeholder "aa" gives one replacement followed by "a".
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

void append_percent_decoded(std::string& out, std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    // A % needs two hex digits after it, so "%4" at the end or "%zz" is copied as it is. "%41"
    // becomes 4*16+1 = 65, the byte 'A'.
    if (c == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string percent_decoded(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  append_percent_decoded(out, in);
  return out;
}

std::optional<char32_t> next_code_point(std::string_view text, size_t& at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    ++at;
    return b;
  }
  size_t need;
  char32_t code_point;
  // The range the next byte must fall in; only the second byte's is narrower
  // (no overlong forms, no surrogates, nothing above U+10FFFF).
  unsigned char lower = 0x80, upper = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms, and F5 and above
  // would exceed U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    code_point = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
    need = 2;
    code_point = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
    need = 3;
    code_point = b & 0x07;
  } else {
    ++at;
    return std::nullopt;
  }
  size_t k = 1;
  // Stops at the first byte outside the allowed range or at the end of the text. A rejected byte
  // is not consumed, so it starts the next step.
  for (; k <= need && at + k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (c < lower || c > upper) break;
    code_point = (code_point << 6) | (c & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  // Either the whole sequence, or the lead byte and the continuation bytes
  // accepted so far.
  at += k;
  if (k > need) return code_point;
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Skip ASCII quickly, eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

void append_utf8_repaired(std::string& out, std::string_view in) {
  size_t i = 0;
  while (i < in.size()) {
    const size_t start = i;
    if (next_code_point(in, i)) {
      out.append(in.substr(start, i - start));
    } else {
      out += replacement_character;
    }
  }
}

std::string utf8_repaired(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  append_utf8_repaired(out, in);
  return out;
}

std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view replacement) {
  return replace_found(text, placeholder, replacement,
                       [](std::string_view t, std::string_view p, size_t from) { return t.find(p, from); });
}

std::string replace_all_ignoring_case(std::string_view text, std::string_view placeholder,
                                      std::string_view replacement) {
  return replace_found(text, placeholder, replacement, find_ignoring_case);
}

}  // namespace talvo
