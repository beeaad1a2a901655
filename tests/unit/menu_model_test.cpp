// The menu bar as the factory makes it: the whole structure in both
// languages, the About information, and the rule that any single shell
// failure fails the whole factory.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/app_config.hpp"
#include "menu/menu_bar.hpp"
#include "support/fake_shell.hpp"
#include "talvo_settings.hpp"
#include "text/texts.hpp"

namespace talvo {
namespace {

using shell::PredefinedKind;
using Text = std::string_view UiTexts::*;

// On a parse failure the test is marked failed and the config keeps its default version.
config::AppConfig config_with_version(std::string_view version) {
  config::AppConfig cfg;
  auto v = config::SemVer::parse(version);
  EXPECT_TRUE(v.ok()) << version;
  if (v) cfg.package_info.version = *v;
  return cfg;
}

// One expected entry; kind "custom", "predefined:<n>" or "separator".
struct Entry {
  std::string_view kind;
  std::optional<PredefinedKind> predefined;
  std::string_view id;
  // The label is a pointer to a UiTexts member, so one table serves both languages; separators use
  // a null pointer.
  Text label;
  std::optional<std::string_view> accelerator;
};

Entry custom(std::string_view id, Text label, std::optional<std::string_view> accel = std::nullopt) {
  return {"custom", std::nullopt, id, label, accel};
}
// Predefined entries carry no id and no accelerator, matching how actual_lines describes them.
Entry predefined(PredefinedKind kind, Text label) { return {"predefined", kind, "", label, std::nullopt}; }
Entry separator() { return {"separator", std::nullopt, "", nullptr, std::nullopt}; }

struct Menu {
  Text title;  // null: the app menu, always "Talvo"
  std::vector<Entry> entries;
};

// The bar has seven submenus in this order: the app menu, then File, Edit, View, Go, Window and
// Help, each listed with its entries in display order. The table is built once, as a
// function-local static.
const std::vector<Menu>& expected_bar() {
  static const std::vector<Menu> bar = {
      {nullptr,
       {predefined(PredefinedKind::about, &UiTexts::about), custom("check_updates", &UiTexts::check_updates),
        separator(), predefined(PredefinedKind::services, &UiTexts::services), separator(),
        predefined(PredefinedKind::hide, &UiTexts::hide),
        predefined(PredefinedKind::hide_others, &UiTexts::hide_others),
        predefined(PredefinedKind::show_all, &UiTexts::show_all), separator(),
        predefined(PredefinedKind::quit, &UiTexts::quit)}},
      {&UiTexts::file, {predefined(PredefinedKind::close_window, &UiTexts::close_window)}},
      {&UiTexts::edit,
       {predefined(PredefinedKind::undo, &UiTexts::undo), predefined(PredefinedKind::redo, &UiTexts::redo), separator(),
        predefined(PredefinedKind::cut, &UiTexts::cut), predefined(PredefinedKind::copy, &UiTexts::copy),
        predefined(PredefinedKind::paste, &UiTexts::paste),
        predefined(PredefinedKind::select_all, &UiTexts::select_all)}},
      {&UiTexts::view,
       {custom("reload", &UiTexts::reload, "CmdOrCtrl+R"), separator(),
        custom("zoom_reset", &UiTexts::zoom_reset, "CmdOrCtrl+0"), custom("zoom_in", &UiTexts::zoom_in, "CmdOrCtrl+="),
        custom("zoom_out", &UiTexts::zoom_out, "CmdOrCtrl+-"), separator(),
        predefined(PredefinedKind::fullscreen, &UiTexts::enter_full_screen)}},
      {&UiTexts::go,
       {custom("home", &UiTexts::home, "CmdOrCtrl+Shift+H"), custom("back", &UiTexts::back, "CmdOrCtrl+["),
        custom("forward", &UiTexts::forward, "CmdOrCtrl+]")}},
      {&UiTexts::window,
       {predefined(PredefinedKind::minimize, &UiTexts::minimize),
        predefined(PredefinedKind::maximize, &UiTexts::zoom)}},
      {&UiTexts::help,
       {custom("help_method", &UiTexts::help_method), custom("open_in_browser", &UiTexts::open_in_browser)}},
  };
  return bar;
}

// Both sides flattened to one line per entry, so a mismatch shows where.
std::string describe(std::string_view kind, std::optional<PredefinedKind> p, std::string_view id,
                     std::string_view label, std::optional<std::string_view> accel, bool enabled = true) {
  std::string s(kind);
  if (p) s += ":" + std::to_string(static_cast<int>(*p));
  s += " id=" + std::string(id) + " label=" + std::string(label);
  if (accel) s += " accel=" + std::string(*accel);
  if (!enabled) s += " DISABLED";
  return s;
}

std::vector<std::string> expected_lines(bool arabic) {
  const UiTexts& t = ui_texts(arabic);
  std::vector<std::string> out;
  for (const Menu& m : expected_bar()) {
    // Indirecting through the member pointer picks that language's text, and a null title maps to
    // the fixed app-menu name.
    out.push_back("submenu " + std::string(m.title ? t.*m.title : std::string_view("Talvo")));
    for (const Entry& e : m.entries)
      out.push_back(describe(e.kind, e.predefined, e.id, e.label ? t.*e.label : std::string_view(), e.accelerator));
  }
  return out;
}

std::vector<std::string> actual_lines(const shell::MenuBar& bar) {
  std::vector<std::string> out;
  for (const shell::Submenu& m : bar.submenus) {
    out.push_back("submenu " + m.title);
    for (const shell::MenuEntry& e : m.items) {
      // MenuEntry is a variant, and anything that is neither a custom nor a predefined item is
      // described as a separator.
      if (auto* c = std::get_if<shell::CustomItem>(&e)) {
        std::optional<std::string_view> accel;
        if (c->accelerator) accel = *c->accelerator;
        out.push_back(describe("custom", std::nullopt, c->id, c->label, accel, c->enabled));
      } else if (auto* p = std::get_if<shell::PredefinedItem>(&e)) {
        out.push_back(describe("predefined", p->kind, "", p->label, std::nullopt));
      } else {
        out.push_back(describe("separator", std::nullopt, "", "", std::nullopt));
      }
    }
  }
  return out;
}

// This returns the first About item found in any submenu, or null when there is none.
const shell::PredefinedItem* find_about(const shell::MenuBar& bar) {
  for (const auto& m : bar.submenus)
    for (const auto& e : m.items)
      if (auto* p = std::get_if<shell::PredefinedItem>(&e); p && p->kind == PredefinedKind::about) return p;
  return nullptr;
}

class MenuModel : public ::testing::TestWithParam<bool> {};

TEST_P(MenuModel, WholeBarMatchesTheTableInTheInterfaceLanguage) {
  const bool arabic = GetParam();
  test::FakeShell shell(config_with_version("1.0.1"));
  Result<shell::MenuBar> bar = build_menu(shell.app(), arabic);
  ASSERT_TRUE(bar.ok()) << bar.error().message;
  EXPECT_EQ(actual_lines(*bar), expected_lines(arabic));
  // The bar is right-to-left exactly when it is built in Arabic.
  EXPECT_EQ(bar->right_to_left, arabic);

  // Only About carries panel information, and it is the same in both languages.
  int with_info = 0;
  for (const auto& m : bar->submenus)
    for (const auto& e : m.items)
      if (auto* p = std::get_if<shell::PredefinedItem>(&e); p && p->about) ++with_info;
  EXPECT_EQ(with_info, 1);
  const shell::PredefinedItem* about = find_about(*bar);
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(about->about.has_value());
  EXPECT_EQ(about->about->name, "Talvo");
  EXPECT_EQ(about->about->version, "1.0.1");
  EXPECT_FALSE(about->about->copyright.empty());
  EXPECT_EQ(about->about->copyright.find('\n'), std::string::npos);
  // The website must be the configured site origin, without a trailing slash.
  EXPECT_EQ(about->about->website, settings::site_origin_setting);
  EXPECT_FALSE(about->about->website.ends_with('/'));
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, MenuModel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "arabic" : "english"; });

TEST(MenuModel, ArabicLabelsDifferFromEnglishEverywhereButTheAppMenuTitle) {
  // Guards against one language's texts leaking into the other's bar.
  test::FakeShell en(config_with_version("1.0.1")), ar(config_with_version("1.0.1"));
  // Each bar gets its own shell, so neither build can see the other's state.
  auto a = build_menu(en.app(), false), b = build_menu(ar.app(), true);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->submenus.size(), 7u);
  EXPECT_EQ(b->submenus[0].title, "Talvo");
  // Submenu 0 keeps the fixed title in Arabic, while each of submenus 1 to 6 must have a different
  // title in the two languages.
  for (size_t i = 1; i < 7; ++i) EXPECT_NE(a->submenus[i].title, b->submenus[i].title) << i;
}

TEST(MenuModel, AboutVersionCarriesPreReleaseAndBuildParts) {
  test::FakeShell shell(config_with_version("2.3.4-beta.1+exp.7"));
  auto bar = build_menu(shell.app(), false);
  ASSERT_TRUE(bar.ok());
  // Pre-release and build metadata appear in the About version exactly as the parsed version holds
  // them.
  EXPECT_EQ(find_about(*bar)->about->version, "2.3.4-beta.1+exp.7");
}

TEST(MenuModel, MenuItemMakesAnEnabledCustomItemWithOrWithoutAccelerator) {
  test::FakeShell shell;
  // menu_item always gives an enabled custom item, and sets the accelerator only when one is
  // given.
  auto plain = menu_item(shell.app(), "check_updates", "Check", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->id, "check_updates");
  EXPECT_EQ(plain->label, "Check");
  EXPECT_TRUE(plain->enabled);
  EXPECT_FALSE(plain->accelerator.has_value());
  auto keyed = menu_item(shell.app(), "home", "Home", "CmdOrCtrl+Shift+H");
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(keyed->accelerator, std::optional<std::string>("CmdOrCtrl+Shift+H"));
}

// Counts the shell operations of one complete build.
int operations_of_one_build() {
  test::FakeShell shell(config_with_version("1.0.1"));
  // Setting fail_at to INT_MAX means no operation is failed, so the whole build runs and is
  // counted.
  shell.backend->menu_ops_.fail_at = INT_MAX;
  EXPECT_TRUE(build_menu(shell.app(), false).ok());
  return shell.backend->menu_ops_.count;
}

TEST(MenuModel, AFailureAtAnySingleOperationFailsTheFactoryAndStopsThere) {
  const int total = operations_of_one_build();
  // 10 custom items, 16 predefined items, 5 separators, 7 submenus, the bar.
  EXPECT_EQ(total, 40);
  for (bool arabic : {false, true}) {
    // Each single operation is failed in turn, in both languages. The factory must fail with the
    // injected message and the count must equal n, so no operation follows the one that failed.
    for (int n = 1; n <= total; ++n) {
      test::FakeShell shell(config_with_version("1.0.1"));
      shell.backend->menu_ops_.fail_at = n;
      Result<shell::MenuBar> bar = build_menu(shell.app(), arabic);
      ASSERT_FALSE(bar.ok()) << "operation " << n << " failed but the factory succeeded";
      EXPECT_EQ(bar.error().message.rfind("injected failure", 0), 0u) << bar.error().message;
      // Nothing more is asked of the shell after the first error.
      EXPECT_EQ(shell.backend->menu_ops_.count, n);
    }
  }
}

TEST(MenuModel, TheFirstOperationsFollowTheMakingOrder) {
  // The update item is made first, then Edit's items; the bar is made last.
  struct Case {
    int fail_at;
    std::string_view message;
  };
  // Tracing the order: check_updates is operation 1. Edit's seven entries, its separator included,
  // take 2 to 8, so its submenu is 9. View's seven take 10 to 16 and its submenu 17; Go's three
  // take 18 to 20 and its submenu 21. Help's two items are 22 and 23, and the app menu's nine
  // remaining entries take 24 to 32, before its submenu at 33.
  const Case cases[] = {
      {1, "injected failure: custom item check_updates"},
      {2, "injected failure: predefined item Undo"},
      {9, "injected failure: submenu Edit"},
      {10, "injected failure: custom item reload"},
      {21, "injected failure: submenu Go"},
      {22, "injected failure: custom item help_method"},
      {23, "injected failure: custom item open_in_browser"},
      {24, "injected failure: predefined item About Talvo"},
      {33, "injected failure: submenu Talvo"},
      {39, "injected failure: submenu Help"},
      {40, "injected failure: menu bar"},
  };
  for (const Case& c : cases) {
    test::FakeShell shell(config_with_version("1.0.1"));
    // Each case uses a fresh shell, so its failure count starts from zero.
    shell.backend->menu_ops_.fail_at = c.fail_at;
    auto bar = build_menu(shell.app(), false);
    ASSERT_FALSE(bar.ok());
    EXPECT_EQ(bar.error().message, c.message) << "at " << c.fail_at;
  }
}

}  // namespace
}  // namespace talvo
