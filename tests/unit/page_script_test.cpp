// The per-page script as set-up uses it: two placeholders, the first on the
// single comment line that opens the script, the second as config's value.
// Its behaviour in a page is tested under Node (tests/node).
#include "window/page_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "shell/window.hpp"

namespace talvo {
namespace {

constexpr std::string_view placeholder = "__TALVO_CONFIG__";

TEST(PageScript, PlaceholderTwiceFirstOnTheOpeningCommentLine) {
  size_t count = 0;
  for (size_t at = page_script.find(placeholder); at != std::string_view::npos;
       at = page_script.find(placeholder, at + placeholder.size()))
    ++count;
  EXPECT_EQ(count, 2u);

  const size_t line_end = page_script.find('\n');
  ASSERT_NE(line_end, std::string_view::npos);
  const std::string_view first_line = page_script.substr(0, line_end);
  EXPECT_TRUE(first_line.starts_with("// "));
  EXPECT_NE(first_line.find(placeholder), std::string_view::npos);
  // No other line break (CR, LS, PS) that would end the comment early.
  EXPECT_EQ(first_line.find('\r'), std::string_view::npos);
  EXPECT_EQ(first_line.find("\xE2\x80\xA8"), std::string_view::npos);
  EXPECT_EQ(first_line.find("\xE2\x80\xA9"), std::string_view::npos);

  EXPECT_NE(page_script.find("const config = __TALVO_CONFIG__;"), std::string_view::npos);
  EXPECT_TRUE(is_valid_utf8(page_script));
}

TEST(PageScript, AppPageTestNamesTheShellsScheme) {
  // The script cannot read the shell's constants, so it spells them out.
  const std::string protocol = "location.protocol === \"" + std::string(shell::app_asset_scheme) + ":\"";
  const std::string host = "location.hostname === \"" + std::string(shell::app_asset_scheme) + ".localhost\"";
  EXPECT_NE(page_script.find(protocol), std::string_view::npos) << protocol;
  EXPECT_NE(page_script.find(host), std::string_view::npos) << host;
}

}  // namespace
}  // namespace talvo
