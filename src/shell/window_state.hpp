// The window-state plug-in: keeps each window's geometry between runs in
// ".window-state.json" in the per-user configuration folder. Portable: the
// backend reports geometry changes and asks for the saved state.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace talvo::shell {

struct WindowState {
  double width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

struct MonitorRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The file's text: pretty JSON, two-space indent, label keys, ten members in order.
std::string serialize_window_states(const std::map<std::string, WindowState>& states);
// nullopt for an empty, unreadable or malformed text.
std::optional<std::map<std::string, WindowState>> parse_window_states(std::string_view text);
// Whether a window at the saved position would show on a connected monitor.
bool position_on_monitors(const WindowState& state, const std::vector<MonitorRect>& monitors);

class WindowStatePlugin : public Plugin {
 public:
  static constexpr std::string_view file_name = ".window-state.json";
  std::string_view name() const override { return "window-state"; }
  Status setup(const AppHandle& app) override;
  void on_exit() override;

  std::optional<WindowState> saved(std::string_view label) const;
  // Remembers a window's state and writes the file (atomically).
  void update(std::string_view label, const WindowState& state);
  std::optional<std::filesystem::path> path() const;

 private:
  void write_locked();
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;
  std::map<std::string, WindowState> states_;
};

}  // namespace talvo::shell
