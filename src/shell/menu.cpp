/*
 * Builds the menu's plain values and parses accelerator text. Only custom_item can fail, when its
 * accelerator does not parse; the other operations wrap their arguments as given.
 */
#include "shell/menu.hpp"

#include <string>

namespace talvo::shell {

// Peels "modifier+" tokens from the left until no "+" remains or the only one is last. For
// example, "Ctrl++" sets primary and leaves the key "+". A repeated modifier is accepted, and an
// unknown one fails.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  while (true) {
    size_t plus = text.find('+');
    // A trailing "+" alone would be the key "+"; the key is the last token.
    if (plus == std::string_view::npos || plus + 1 == text.size()) break;
    std::string_view mod = text.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "CommandOrControl" || mod == "Ctrl" || mod == "Control")
      acc.primary = true;
    else if (mod == "Shift")
      acc.shift = true;
    else if (mod == "Alt" || mod == "Option")
      acc.alt = true;
    else
      return std::nullopt;
    text.remove_prefix(plus + 1);
  }
  // An empty input has no key and fails.
  if (text.empty()) return std::nullopt;
  acc.key = std::string(text);
  return acc;
}

Result<CustomItem> MenuOps::custom_item(std::string id, std::string label, bool enabled,
                                        std::optional<std::string> accelerator) {
  // The accelerator is only checked here; the item keeps the original text, not the parsed form.
  if (accelerator && !parse_accelerator(*accelerator))
    return Error{"invalid accelerator: " + *accelerator};
  return CustomItem{std::move(id), std::move(label), enabled, std::move(accelerator)};
}

Result<PredefinedItem> MenuOps::predefined_item(PredefinedKind kind, std::string label,
                                                std::optional<AboutInfo> about) {
  return PredefinedItem{kind, std::move(label), std::move(about)};
}

Result<Separator> MenuOps::separator() { return Separator{}; }

Result<Submenu> MenuOps::submenu(std::string title, std::vector<MenuEntry> items) {
  return Submenu{std::move(title), std::move(items)};
}

Result<MenuBar> MenuOps::menu_bar(std::vector<Submenu> submenus) { return MenuBar{std::move(submenus)}; }

}  // namespace talvo::shell
