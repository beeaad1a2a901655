// The permission manifests of the shell's core and its plug-ins, built from a
// compact table (each command yields an allow- and a deny- permission), and
// the command check that refuses every page call while nothing is granted.
#include "config/permissions.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::config {
namespace {

// One manifest per row. key names the manifest, each command yields an allow- and a deny-
// permission, and default_set lists the default set's members.
struct ManifestRow {
  std::string_view key;
  std::string_view commands;      // space-separated command names
  std::string_view default_set;   // space-separated members, in order
};

// The shell's version command is this shell's own: `shell_version`.
constexpr ManifestRow manifest_rows[] = {
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default core:app:default "
     "core:image:default core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers identifier name "
     "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
     "supports_multiple_windows version shell_version",
     "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type allow-register-listener "
     "allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten", "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get "
     "allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text "
     "allow-set-text allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname "
     "allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip "
     "allow-set-title allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template "
     "allow-set-icon-with-as-template allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
     "print reparent set_webview_auto_resize set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide webview_position "
     "webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable "
     "is_minimized is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size "
     "primary_monitor request_user_attention scale_factor scene_identifier set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible "
     "set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen "
     "set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size set_maximizable "
     "set_min_size set_minimizable set_overlay_icon set_position set_progress_bar set_resizable "
     "set_shadow set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme "
     "set_title set_title_bar_style set_visible_on_all_workspaces show start_dragging "
     "start_resize_dragging theme title toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
     "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
     "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier allow-internal-toggle-maximize"},
    {"dialog", "message open save", "allow-message allow-save allow-open"},
    {"opener", "open_path open_url reveal_item_in_dir", "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"process", "exit restart", "allow-exit allow-restart"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
    {"window-state", "filename restore_state save_window_state",
     "allow-filename allow-restore-state allow-save-window-state"},
};

// Splits on single spaces and skips empty pieces, so repeated spaces produce nothing: "a  b" gives
// {"a", "b"}, and an empty text gives no words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

Permission command_permission(std::string prefix, const std::string& command, bool allow) {
  // Underscores become hyphens in the identifier only, while the command keeps its own spelling.
  // So set_app_theme yields allow-set-app-theme, which allows set_app_theme.
  std::string id = std::move(prefix) + command;
  std::replace(id.begin(), id.end(), '_', '-');
  Permission p;
  p.identifier = id;
  (allow ? p.allow_commands : p.deny_commands).push_back(command);
  return p;
}

// The key is copied out first because p itself is moved into the value. emplace keeps the first
// permission under an identifier, so a later one with the same identifier is dropped.
void add(PermissionManifest& m, Permission p) {
  std::string id = p.identifier;
  m.permissions.emplace(std::move(id), std::move(p));
}

// Asking and confirming are served by the dialog's `message` command.
void add_dialog_exceptions(PermissionManifest& m) {
  // Each verb adds a pair, allow-<verb> allowing message and deny-<verb> denying it, beside the
  // per-command permissions from the row.
  for (const char* verb : {"ask", "confirm"}) {
    Permission allow;
    allow.identifier = std::string("allow-") + verb;
    allow.allow_commands = {"message"};
    add(m, std::move(allow));
    Permission deny;
    deny.identifier = std::string("deny-") + verb;
    deny.deny_commands = {"message"};
    add(m, std::move(deny));
  }
}

void add_opener_exceptions(PermissionManifest& m) {
  Permission urls;
  urls.identifier = "allow-default-urls";
  // A scope-only permission with no commands: it allows the mailto, tel, http and https URL
  // patterns, and the opener row's default set names it.
  urls.scope_allow = std::vector<nlohmann::json>{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  add(m, std::move(urls));
}

}  // namespace

// Rows are processed in table order, and a duplicate row key would keep the first manifest because
// emplace does not replace. The core row has no commands, so its manifest holds only a default set
// naming the other core manifests' defaults.
std::map<std::string, PermissionManifest> build_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  for (const ManifestRow& row : manifest_rows) {
    PermissionManifest m;
    // Every manifest's default set is named "default", and its members keep the row's order.
    m.default_set.identifier = "default";
    m.default_set.members = words(row.default_set);
    // Each command adds two permissions, so a row of n commands gives 2n before any exceptions:
    // process, with exit and restart, gets four.
    for (const std::string& command : words(row.commands)) {
      add(m, command_permission("allow-", command, true));
      add(m, command_permission("deny-", command, false));
    }
    // Only the dialog and opener rows get extra hand-made permissions. The opener's default set
    // names allow-default-urls, which only add_opener_exceptions creates.
    if (row.key == "dialog") add_dialog_exceptions(m);
    if (row.key == "opener") add_opener_exceptions(m);
    // The std::map orders manifests by row key, such as "core:window", not by table order.
    manifests.emplace(std::string(row.key), std::move(m));
  }
  return manifests;
}

std::string shown_command_name(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\u00";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status check_command(const CommandGrants& grants, std::string_view module, std::string_view command) {
  // Grants are keyed "module:command"; a deny wins over any allow.
  const std::string key = std::string(module) + ":" + std::string(command);
  // The deny set is checked first, so a key found in both sets is refused.
  if (!grants.denied_commands.contains(key)) {
    // An allow entry counts only when its value is non-empty; a key present with an empty value is
    // refused like an absent one.
    if (auto it = grants.allowed_commands.find(key); it != grants.allowed_commands.end() && !it->second.empty()) {
      return Status::success();
    }
  }
  // Both names pass through shown_command_name, so control bytes in them cannot break the message.
  // For example, module "dialog" and command "open" give "command open of dialog is not allowed".
  return Error{"command " + shown_command_name(command) + " of " + shown_command_name(module) + " is not allowed"};
}

}  // namespace talvo::config
