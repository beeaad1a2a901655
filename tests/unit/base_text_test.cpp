// The shared byte-level text helpers: UTF-8 validation, decoding and repair,
// percent-decoding, ASCII case and placeholder replacement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace talvo {
namespace {

// The UTF-8 encoding of U+FFFD, which each ill-formed subpart becomes.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Rejections cover overlong forms, surrogates, values above U+10FFFF, truncated sequences and
  // bytes that never start a character.
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\xA6", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // cut short
      {"\x80", false},
      {"\xFF", false},
      // Past the eight-byte ASCII stride, and cut short right at its end.
      {"abcdefgh\xC3\xA9ijklmnop", true},
      {"abcdefghijklmno\xE2\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r(fffd);
  // For "\xE0\x80\x80" the byte after E0 must be A0 to BF, so 80 is refused: E0 alone is one
  // subpart and each 80 is a lone continuation, giving three replacements. For "\xE2\x82!" both
  // bytes are accepted and "!" is not, giving one replacement and then "!".
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF!", "a" + r + "!"},
      // A lead byte and its accepted continuations are one subpart.
      {"\xE2\x82", r},
      {"\xF0\x9F\x98", r},
      {"\xE2\x82!", r + "!"},
      // A second byte out of the lead's range ends the subpart at the lead.
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xC0\xAF", r + r},
      {"\x80\xBF", r + r},
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},
  };
  // The appending form must leave the existing "x" untouched.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_repaired(c.in), c.out) << c.in;
    std::string appended = "x";
    append_utf8_repaired(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out) << c.in;
  }
}

TEST(Utf8, NextCodePointDecodesAndSkips) {
  struct Step {
    std::optional<char32_t> code_point;
    size_t at_after;
  };
  struct Case {
    std::string text;
    std::vector<Step> steps;
  };
  // next_code_point advances at past what it consumed and yields no value for an ill-formed
  // subpart; in "\xC0\xA0" C0 never leads, so each byte is skipped alone.
  const Case cases[] = {
      {"A\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", {{U'A', 1}, {U'\u00E9', 3}, {U'\u2028', 6}, {U'\U0001F600', 10}}},
      {"\xE2\x82!", {{std::nullopt, 2}, {U'!', 3}}},
      {"\xC0\xA0", {{std::nullopt, 1}, {std::nullopt, 2}}},
      {"\xF5", {{std::nullopt, 1}}},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    for (const Step& step : c.steps) {
      // Each step must start inside the text, so a decoder that overruns fails here instead of
      // reading past the end.
      ASSERT_LT(at, c.text.size()) << c.text;
      EXPECT_EQ(next_code_point(c.text, at), step.code_point) << c.text;
      EXPECT_EQ(at, step.at_after) << c.text;
    }
    EXPECT_EQ(at, c.text.size()) << c.text;
  }
}

TEST(PercentDecoding, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string in, out;
  };
  // In "%%41" the first "%" is followed by "%4", not two hex digits, so it stays and decoding
  // resumes at the second "%", giving "%A"; "%FF" yields the raw byte with no UTF-8 check.
  const Case cases[] = {
      {"", ""},         {"a%20b", "a b"},  // either case of hex digit
      {"%2f%2F", "//"}, {"%C3%A9", "\xC3\xA9"}, {"%00", std::string(1, '\0')},
      {"%", "%"},  // incomplete escapes stay
      {"%4g", "%4g"},   {"%%41", "%A"},         {"100%", "100%"},
      {"%FF", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decoded(c.in), c.out) << c.in;
    std::string appended = "x";
    append_percent_decoded(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out) << c.in;
  }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;  // equals_ignoring_case(a, b), starts_with_ignoring_case(a, b)
  };
  // Only A-Z and a-z fold: "[" and "{" differ in the same 0x20 bit but are not letters, and
  // accented bytes never fold. The prefix check asks whether a starts with b, so "attach" fails
  // against the longer "attachment".
  const Case cases[] = {
      {"", "", true, true},
      {"Location", "location", true, true},
      {"ATTACHMENT; filename=x", "attachment", false, true},
      {"attach", "attachment", false, false},
      {"[", "{", false, false},  // 0x5B and 0x7B differ only in the case bit
      {"@", "`", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: not ASCII
      {"\xC9", "\xE9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(starts_with_ignoring_case(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_EQ(ascii_lower('\xC9'), '\xC9');
}

TEST(ReplaceAll, ScansLeftToRightWithoutOverlap) {
  struct Case {
    std::string_view text, placeholder, replacement, result;
  };
  // "aaa" with "aa" replaces the match at 0 and resumes at 2, giving "ba"; an empty placeholder
  // leaves the text unchanged instead of matching everywhere.
  const Case cases[] = {
      {"// __TALVO_CONFIG__\nconst c = __TALVO_CONFIG__;", "__TALVO_CONFIG__", "{}", "// {}\nconst c = {};"},
      {"__TALVO_CONFIG____TALVO_CONFIG__", "__TALVO_CONFIG__", "X", "XX"},
      {"no placeholder here", "__TALVO_CONFIG__", "X", "no placeholder here"},
      {"__TALVO_CONFIG_", "__TALVO_CONFIG__", "X", "__TALVO_CONFIG_"},
      {"aaa", "aa", "b", "ba"},
      // The inserted text is not searched again.
      {"__P__", "__P__", "__P____P__", "__P____P__"},
      {"", "__P__", "X", ""},
      {"abc", "", "X", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_all(c.text, c.placeholder, c.replacement), c.result) << c.text;
}

TEST(ReplaceAll, IgnoringCaseMatchesAsciiLettersOnly) {
  struct Case {
    std::string_view text, placeholder, replacement, result;
  };
  // "{V}" matches "{v}" because braces compare exactly and V folds to v, while "[v]" does not; in
  // "AAA" the unmatched remainder keeps its case.
  const Case cases[] = {
      {"/u?v=%7B%7Bv%7D%7D", "%7B%7Bv%7D%7D", "1.0", "/u?v=1.0"},
      {"%7b%7bV%7d%7d&%7B%7Bv%7D%7D", "%7B%7Bv%7D%7D", "1", "1&1"},
      {"AAA", "aa", "b", "bA"},
      {"%7B%7Bv%7D%7", "%7B%7Bv%7D%7D", "1", "%7B%7Bv%7D%7"},
      {"[v]", "{v}", "1", "[v]"},
      {"{V}", "{v}", "{v}", "{v}"},
      {"abc", "", "X", "abc"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replace_all_ignoring_case(c.text, c.placeholder, c.replacement), c.result) << c.text;
}

}  // namespace
}  // namespace talvo
