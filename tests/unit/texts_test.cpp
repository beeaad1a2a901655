// The interface texts: the entries whose characters are easy to get wrong,
// the placeholder rule and the absence of direction controls, over all 80.
#include "text/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace talvo {
namespace {

constexpr size_t entry_count = 40;

std::vector<std::string_view> entries(const UiTexts& t) {
  static_assert(sizeof(UiTexts) == entry_count * sizeof(std::string_view));
  const auto* p = reinterpret_cast<const std::string_view*>(&t);
  return std::vector<std::string_view>(p, p + entry_count);
}

TEST(Texts, TrapEntriesAreExactBytes) {
  // U+2026 is E2 80 A6; U+061F (Arabic question mark) is D8 9F; U+0651
  // (shadda) is D9 91; U+064B (fathatan) is D9 8B; U+064F (damma) is D9 8F.
  EXPECT_EQ(ui_texts_en.check_updates, "Check for Updates\xE2\x80\xA6");
  EXPECT_EQ(ui_texts_ar.check_updates, "البحث عن تحديثات\xE2\x80\xA6");
  EXPECT_NE(ui_texts_en.check_updates, "Check for Updates...");
  EXPECT_EQ(ui_texts_ar.forward, "تقد\xD9\x91م");
  EXPECT_EQ(ui_texts_ar.later, "لاحق\xD9\x8B\xD8\xA7");
  EXPECT_NE(ui_texts_ar.update_available.find("\xD8\x9F"), std::string_view::npos);
  EXPECT_NE(ui_texts_ar.update_available.find("ي\xD9\x8F"
                                              "عاد"),
            std::string_view::npos);
  EXPECT_NE(ui_texts_ar.check_failed.find("تعذ\xD9\x91ر"), std::string_view::npos);
  EXPECT_NE(ui_texts_ar.check_failed.find("مجدد\xD9\x8B\xD8\xA7"), std::string_view::npos);
  EXPECT_EQ(ui_texts_en.update_available,
            "Talvo {version} is available. Install it now? Talvo restarts when the update is installed.");
  EXPECT_EQ(ui_texts_ar.signed_in, "تم تسجيل الدخول. يمكنك إغلاق هذه الصفحة والعودة إلى تطبيق Talvo.");
  EXPECT_EQ(ui_texts_en.about, "About Talvo");
  EXPECT_EQ(ui_texts_ar.about, "حول Talvo");
  EXPECT_EQ(ui_texts_en.signed_in, "You are signed in. You can close this tab and return to the Talvo app.");
  EXPECT_EQ(&ui_texts(true), &ui_texts_ar);
  EXPECT_EQ(&ui_texts(false), &ui_texts_en);
}

TEST(Texts, OnlyUpdateAvailableHoldsOneVersionPlaceholder) {
  const size_t placeholder = offsetof(UiTexts, update_available) / sizeof(std::string_view);
  for (const UiTexts* t : {&ui_texts_en, &ui_texts_ar}) {
    const auto all = entries(*t);
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string_view text = all[i];
      SCOPED_TRACE(std::string(text));
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(is_valid_utf8(text));
      if (i == placeholder) {
        const size_t at = text.find("{version}");
        ASSERT_NE(at, std::string_view::npos);
        EXPECT_EQ(text.find("{version}", at + 1), std::string_view::npos);
        std::string rest(text);
        rest.erase(at, 9);
        EXPECT_EQ(rest.find_first_of("{}"), std::string::npos);
      } else {
        EXPECT_EQ(text.find_first_of("{}"), std::string_view::npos);
      }
    }
  }
}

TEST(Texts, NoDirectionControlCharacters) {
  // ALM U+061C, LRM/RLM U+200E/F, embeddings and overrides U+202A-E,
  // isolates U+2066-9.
  const std::vector<std::string_view> controls = {"\xD8\x9C",     "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA",
                                                  "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                                                  "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"};
  for (const UiTexts* t : {&ui_texts_en, &ui_texts_ar})
    for (std::string_view text : entries(*t))
      for (std::string_view c : controls) EXPECT_EQ(text.find(c), std::string_view::npos) << text;
}

TEST(Texts, EnglishIsAsciiExceptTheEllipsis) {
  for (std::string_view text : entries(ui_texts_en)) {
    std::string rest(text);
    if (auto at = rest.find("\xE2\x80\xA6"); at != std::string::npos) rest.erase(at, 3);
    for (unsigned char c : rest) EXPECT_LT(c, 0x80) << text;
  }
}

}  // namespace
}  // namespace talvo
