// The window title follows the page title; blank titles show "Talvo".
#include "window/title.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_shell.hpp"

namespace talvo {
namespace {

TEST(Title, BlankTitlesFallBackOthersStayUntrimmed) {
  struct Case {
    std::string title, want;
  };
  const Case cases[] = {
      {"", "Talvo"},
      {"   ", "Talvo"},
      {" \t\r\n\v\f", "Talvo"},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80\xE2\x80\xA8\xC2\x85", "Talvo"},  // NBSP, em space, ideographic, LS, NEL
      {"  Home  ", "  Home  "},
      {"Talvo — Home", "Talvo — Home"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
      {" \xFF ", " \xFF "},
      {"\xC0\xA0", "\xC0\xA0"},  // overlong space is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(title_for_page(c.title), c.want) << c.title;
}

TEST(Title, HandlerSetsTheWindowTitle) {
  test::FakeShell shell;
  auto window = shell.add_window();
  on_title_changed(*window, "  Method ");
  on_title_changed(*window, "\t");
  const auto calls = shell.log->of("main");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (test::Call{"main", "set_title", "  Method "}));
  EXPECT_EQ(calls[1], (test::Call{"main", "set_title", "Talvo"}));
}

}  // namespace
}  // namespace talvo
