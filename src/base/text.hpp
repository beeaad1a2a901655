// The byte-level text helpers every layer shares: ASCII classes and case,
// percent-decoding, UTF-8 decoding, validation and repair, and placeholder
// replacement. They work on bytes, never consult the locale, and never throw.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

constexpr bool is_ascii_alpha(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
constexpr bool is_ascii_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
constexpr bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6u;
}
// The value of a hex digit (only meaningful when is_ascii_hex(c)).
constexpr int hex_value(unsigned char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// A-Z become a-z; every other byte stays.
constexpr char ascii_lower(unsigned char c) {
  return static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
}

// Equality and prefix tests that treat A-Z and a-z alike and nothing else.
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// Appends `in` percent-decoded: "%XX" with two hex digits becomes that byte,
// any other "%" stays as it is.
void append_percent_decoded(std::string& out, std::string_view in);
std::string percent_decoded(std::string_view in);

// One step of the Encoding Standard's UTF-8 decoder: the code point of the
// well-formed sequence at text[at], with `at` moved past it; or nothing, with
// `at` moved past the maximal ill-formed subpart there (the bytes one U+FFFD
// stands for). `at` must be inside the text.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at);
// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF, nothing cut short.
bool is_valid_utf8(std::string_view text);
// Appends `in` with every maximal ill-formed subpart replaced by U+FFFD.
void append_utf8_repaired(std::string& out, std::string_view in);
std::string utf8_repaired(std::string_view in);

// Every occurrence of `placeholder`, scanned left to right without overlap,
// replaced by `replacement`; the inserted text is not searched again. An
// empty placeholder changes nothing.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view replacement);
// The same, with the placeholder matched ignoring ASCII case.
std::string replace_all_ignoring_case(std::string_view text, std::string_view placeholder,
                                      std::string_view replacement);

}  // namespace talvo
