// The interface language: the product's prefix rule over the first preferred
// language, and the platform reader's choice of that language from the
// locale environment.
#include "text/language.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace talvo {
namespace {

// Sets the four locale variables for one case and puts them back after it.
class LocaleEnv {
 public:
  // Every one of the four variables is cleared before the case's values are set, so a variable the
  // case does not name is absent rather than inherited from the process running the tests.
  explicit LocaleEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : variable_names) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Each variable is unset first and only the saved ones are set again, so one that was absent
  // before the case is absent again after it.
  ~LocaleEnv() {
    for (const char* name : variable_names) {
      ::unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
    }
  }

 private:
  static constexpr const char* variable_names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> saved_;
};

TEST(Language, PrefixRuleOnTheFirstTag) {
  struct Case {
    std::optional<std::string> tag;
    UiLanguage want;
  };
  // The rule ignores case and looks only at the first two characters, so "arn" and "ar_SA" are
  // Arabic, while "ra", a one-letter tag, an empty tag and no tag at all are English. A tag
  // starting with "ar" but followed by an invalid UTF-8 byte also falls back to English.
  const Case cases[] = {
      {"ar", UiLanguage::arabic},          {"ar-EG", UiLanguage::arabic}, {"AR-eg", UiLanguage::arabic},
      {"Ar", UiLanguage::arabic},          {"arn", UiLanguage::arabic},   {"ar_SA", UiLanguage::arabic},
      {"en-GB", UiLanguage::english},      {"a", UiLanguage::english},    {"", UiLanguage::english},
      {std::nullopt, UiLanguage::english}, {"ra", UiLanguage::english},   {"\xC3\xA0r", UiLanguage::english},
      {"ar\xFF", UiLanguage::english},  // not UTF-8
  };
  for (const auto& c : cases) {
    // The view points into c.tag, which lives in the case table for the whole call.
    const auto tag = c.tag ? std::optional<std::string_view>(*c.tag) : std::nullopt;
    EXPECT_EQ(ui_language_from_tag(tag), c.want) << c.tag.value_or("(none)");
  }
}

TEST(Language, FirstPreferredLanguageFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> first;
    UiLanguage lang;
  };
  // Precedence shown here: the first non-empty colon-separated entry of a non-empty LANGUAGE wins,
  // then LC_ALL, then LC_MESSAGES, then LANG. Any ".codeset" and "@modifier" is cut and the case
  // is kept, so "sr_RS.UTF-8@latin" gives "sr_RS" and "AR_eg" stays as written. C, C.UTF-8 and
  // POSIX give no language, which means English.
  const Case cases[] = {
      {{{"LANG", "ar_EG.UTF-8"}}, "ar_EG", UiLanguage::arabic},
      {{{"LANGUAGE", "en_GB:ar"}, {"LANG", "ar_EG.UTF-8"}}, "en_GB", UiLanguage::english},
      {{{"LANGUAGE", "ar:en"}, {"LANG", "en_US.UTF-8"}}, "ar", UiLanguage::arabic},
      {{{"LANGUAGE", ""}, {"LANG", "ar_SA.UTF-8"}}, "ar_SA", UiLanguage::arabic},  // empty LANGUAGE ignored
      {{{"LANGUAGE", ":ar"}}, "ar", UiLanguage::arabic},
      {{{"LC_ALL", "AR_eg"}, {"LC_MESSAGES", "en_US"}, {"LANG", "en_US"}}, "AR_eg", UiLanguage::arabic},
      {{{"LC_MESSAGES", "ar@latin"}, {"LANG", "en_US"}}, "ar", UiLanguage::arabic},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr_RS", UiLanguage::english},
      {{{"LANG", "C"}}, std::nullopt, UiLanguage::english},
      {{{"LANG", "C.UTF-8"}}, std::nullopt, UiLanguage::english},
      {{{"LC_ALL", "POSIX"}}, std::nullopt, UiLanguage::english},
      {{{"LANG", "a"}}, "a", UiLanguage::english},
      {{}, std::nullopt, UiLanguage::english},
  };
  for (const auto& c : cases) {
    // The guard lives for one iteration, so it restores the variables before the next case saves
    // them again.
    LocaleEnv env(c.env);
    std::string label;
    // The label is only used to name the failing case in the messages.
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(first_preferred_language(), c.first) << label;
    EXPECT_EQ(detect_ui_language(), c.lang) << label;
  }
}

}  // namespace
}  // namespace talvo
