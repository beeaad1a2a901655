// JSON string literals for page scripts and the token test.
#include "text/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

TEST(JsonString, EscapesExactlyQuoteBackslashAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /home?x=1", R"("plain /home?x=1")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"</script>", R"("</script>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"تقدّم", "\"تقدّم\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(JsonString, TokenTest) {
  struct Case {
    std::string text;
    bool non_token;
  };
  // Only ASCII letters, digits, '-' and '_' count as token characters. An empty text and a
  // 200-byte run of 'x' have no other character, while a space, '.', '+', '/', a NUL or any byte
  // above 0x7f makes the result true.
  const Case cases[] = {
      {"", false},   {"AZaz09-_", false},   {std::string(200, 'x'), false}, {"a b", true}, {"a.b", true},
      {"a+b", true}, {"caf\xC3\xA9", true}, {std::string("a\0b", 3), true}, {"/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_non_token_char(c.text), c.non_token) << c.text;
}

}  // namespace
}  // namespace talvo
