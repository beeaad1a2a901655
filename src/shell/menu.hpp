// The application menu as plain values, and the shell's operations that make
// its parts. Each operation may fail; the menu factory stops at the first
// error. The backend turns the finished bar into the platform's menu.
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace talvo::shell {

enum class PredefinedKind {
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
  minimize,
  maximize,
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string copyright;
  std::string website;
};

struct CustomItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+H" notation
};

struct PredefinedItem {
  PredefinedKind kind;
  std::string label;
  std::optional<AboutInfo> about;
};

struct Separator {};

using MenuEntry = std::variant<CustomItem, PredefinedItem, Separator>;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> items;
};

struct MenuBar {
  std::vector<Submenu> submenus;
  // The bar reads right to left (Arabic interface).
  bool right_to_left = false;
};

// Parsed accelerator: modifiers and the key ("R", "0", "=", "-", "[", ...).
struct Accelerator {
  bool primary = false;  // CmdOrCtrl: Ctrl on this platform
  bool shift = false;
  bool alt = false;
  std::string key;
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

class MenuOps {
 public:
  virtual ~MenuOps() = default;
  virtual Result<CustomItem> custom_item(std::string id, std::string label, bool enabled,
                                         std::optional<std::string> accelerator);
  virtual Result<PredefinedItem> predefined_item(PredefinedKind kind, std::string label,
                                                 std::optional<AboutInfo> about = std::nullopt);
  virtual Result<Separator> separator();
  virtual Result<Submenu> submenu(std::string title, std::vector<MenuEntry> items);
  virtual Result<MenuBar> menu_bar(std::vector<Submenu> submenus);
};

}  // namespace talvo::shell
