/*
 * Builds the application's menu bar in the chosen language. A maker object wraps each shell call,
 * and build_menu assembles seven submenus from custom items, whose ids the command handler
 * dispatches on, and predefined platform items. The first shell failure stops further creation and
 * becomes build_menu's result; on success the bar is marked right-to-left for Arabic. The About
 * entry takes its version from the package configuration and its website from the site origin
 * setting.
 */
#include "menu/menu_bar.hpp"

#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "menu/menu_ids.hpp"
#include "talvo_settings.hpp"
#include "text/texts.hpp"

namespace talvo {

namespace {

using shell::MenuEntry;
using shell::PredefinedKind;

// Makes menu parts through the shell and remembers the first error; after
// it, nothing more is asked of the shell and the parts made are dropped.
class MenuMaker {
 public:
  // The maker holds references to the handle and its menu operations, so it must not outlive the
  // AppHandle passed in.
  explicit MenuMaker(const shell::AppHandle& app) : app_(app), ops_(app.menu_ops()) {}

  // After a failure, every maker method returns a separator or an empty submenu without calling
  // the shell. The caller's lists stay well formed until bar() reports the error.
  MenuEntry custom(std::string_view id, std::string_view label, std::optional<std::string_view> accelerator) {
    if (error_) return shell::Separator{};
    return keep<MenuEntry>(menu_item(app_, id, label, accelerator));
  }
  MenuEntry predefined(PredefinedKind kind, std::string_view label,
                       std::optional<shell::AboutInfo> about = std::nullopt) {
    if (error_) return shell::Separator{};
    return keep<MenuEntry>(ops_.predefined_item(kind, std::string(label), std::move(about)));
  }
  MenuEntry separator() {
    if (error_) return shell::Separator{};
    return keep<MenuEntry>(ops_.separator());
  }
  shell::Submenu submenu(std::string_view title, std::vector<MenuEntry> items) {
    if (error_) return {};
    return keep<shell::Submenu>(ops_.submenu(std::string(title), std::move(items)));
  }
  Result<shell::MenuBar> bar(std::vector<shell::Submenu> submenus) {
    if (error_) return *error_;
    return ops_.menu_bar(std::move(submenus));
  }

 private:
  // Callers test error_ before calling keep, so it runs only with no stored error and the first
  // failure is the one kept.
  template <typename Out, typename T>
  Out keep(Result<T> made) {
    if (!made) {
      error_ = made.error();
      return Out{};
    }
    return Out(std::move(*made));
  }

  const shell::AppHandle& app_;
  shell::MenuOps& ops_;
  // Empty until a shell call fails, and never cleared afterwards.
  std::optional<Error> error_;
};

}  // namespace

shell::AboutInfo about_info(const shell::AppHandle& app) {
  std::string_view website = settings::site_origin_setting;
  // Only one trailing slash is removed; a setting ending in two keeps one.
  if (website.ends_with('/')) website.remove_suffix(1);
  return shell::AboutInfo{
      std::string(about_name),
      app.config().package_info.version.to_string(),
      std::string(about_copyright),
      std::string(website),
  };
}

// The accelerator, when given, is copied into an owned string, as are the id and the label.
Result<shell::CustomItem> menu_item(const shell::AppHandle& app, std::string_view id, std::string_view label,
                                    std::optional<std::string_view> accelerator) {
  std::optional<std::string> accel;
  if (accelerator) accel = std::string(*accelerator);
  return app.menu_ops().custom_item(std::string(id), std::string(label), true, std::move(accel));
}

// The flag picks the text table here and later sets right_to_left on the bar.
Result<shell::MenuBar> build_menu(const shell::AppHandle& app, bool arabic) {
  const UiTexts& t = ui_texts(arabic);
  shell::AboutInfo about = about_info(app);
  MenuMaker m(app);

  // The making order is fixed: the update item first (the app menu reuses
  // it), then the submenus whose items are all new, the app menu, and the
  // submenus made of items that already exist. Braced lists evaluate left
  // to right, so each submenu's parts are made in list order.
  MenuEntry check_updates = m.custom(menu_ids::check_updates, t.check_updates, std::nullopt);

  std::vector<MenuEntry> edit_items = {
      m.predefined(PredefinedKind::undo, t.undo),
      m.predefined(PredefinedKind::redo, t.redo),
      m.separator(),
      m.predefined(PredefinedKind::cut, t.cut),
      m.predefined(PredefinedKind::copy, t.copy),
      m.predefined(PredefinedKind::paste, t.paste),
      m.predefined(PredefinedKind::select_all, t.select_all),
  };
  shell::Submenu edit = m.submenu(t.edit, std::move(edit_items));

  std::vector<MenuEntry> view_items = {
      m.custom(menu_ids::reload, t.reload, "CmdOrCtrl+R"),
      m.separator(),
      m.custom(menu_ids::zoom_reset, t.zoom_reset, "CmdOrCtrl+0"),
      m.custom(menu_ids::zoom_in, t.zoom_in, "CmdOrCtrl+="),
      m.custom(menu_ids::zoom_out, t.zoom_out, "CmdOrCtrl+-"),
      m.separator(),
      m.predefined(PredefinedKind::fullscreen, t.enter_full_screen),
  };
  shell::Submenu view = m.submenu(t.view, std::move(view_items));

  std::vector<MenuEntry> go_items = {
      m.custom(menu_ids::home, t.home, "CmdOrCtrl+Shift+H"),
      m.custom(menu_ids::back, t.back, "CmdOrCtrl+["),
      m.custom(menu_ids::forward, t.forward, "CmdOrCtrl+]"),
  };
  shell::Submenu go = m.submenu(t.go, std::move(go_items));

  MenuEntry help_method = m.custom(menu_ids::help_method, t.help_method, std::nullopt);
  MenuEntry open_in_browser = m.custom(menu_ids::open_in_browser, t.open_in_browser, std::nullopt);

  // check_updates was made at the start and is placed here as an existing entry, after the About
  // item that shows the package version.
  std::vector<MenuEntry> app_items = {
      m.predefined(PredefinedKind::about, t.about, about),
      check_updates,
      m.separator(),
      m.predefined(PredefinedKind::services, t.services),
      m.separator(),
      m.predefined(PredefinedKind::hide, t.hide),
      m.predefined(PredefinedKind::hide_others, t.hide_others),
      m.predefined(PredefinedKind::show_all, t.show_all),
      m.separator(),
      m.predefined(PredefinedKind::quit, t.quit),
  };
  shell::Submenu app_menu = m.submenu(app_menu_title, std::move(app_items));

  std::vector<MenuEntry> file_items = {m.predefined(PredefinedKind::close_window, t.close_window)};
  shell::Submenu file = m.submenu(t.file, std::move(file_items));

  std::vector<MenuEntry> window_items = {
      m.predefined(PredefinedKind::minimize, t.minimize),
      m.predefined(PredefinedKind::maximize, t.zoom),
  };
  shell::Submenu window = m.submenu(t.window, std::move(window_items));

  shell::Submenu help = m.submenu(t.help, {help_method, open_in_browser});

  // The bar's order differs from the making order: app menu, File, Edit, View, Go, Window, Help.
  // If any earlier call failed, bar() returns that error without building anything.
  Result<shell::MenuBar> bar = m.bar({std::move(app_menu), std::move(file), std::move(edit), std::move(view),
                                      std::move(go), std::move(window), std::move(help)});
  // Set only on success; a failed result carries the first error instead.
  if (bar) bar->right_to_left = arabic;
  return bar;
}

}  // namespace talvo
