// The window-state plug-in: keeps each window's geometry between runs in
// ".window-state.json" in the per-user configuration folder, read and written
// on the blocking pool and always replaced whole. The backend reports changes.
#pragma once
#include <condition_variable>
#include <cstdint>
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
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// Sizes and positions beyond this many units are not a real screen's.
inline constexpr double window_state_max_coordinate = 1'000'000;
// Finite numbers within the bound, and a size that is not negative.
bool window_state_valid(const WindowState& state);

struct MonitorRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The file's text: pretty JSON, two-space indent, label keys, ten members in order.
std::string serialize_window_states(const std::map<std::string, WindowState>& states);
// nullopt for an empty, unreadable or malformed text (a member missing or of
// the wrong type, or a number out of range), which then counts as no saved state.
std::optional<std::map<std::string, WindowState>> parse_window_states(std::string_view text);
// What fitting a window's content size to a screen must count besides the
// content itself.
struct FitRules {
  // Added around the content: the title bar and borders, whether the window
  // manager draws them or the toolkit does.
  double frame_width = 0, frame_height = 0;
  // The content's minimum size. On a screen too small for it the minimum
  // wins: the window keeps it and the screen shows what it can.
  double min_width = 0, min_height = 0;
};
// The state with a content size that no work area (a monitor less its
// panels) can hold, frame included, cut down to fit the largest work area;
// a size that fits one of them, or no work area at all, leaves the state as
// it is. The size is never cut below the minimum nor made larger.
WindowState fit_size_to_work_areas(const WindowState& state, const std::vector<MonitorRect>& work_areas,
                                   const FitRules& rules = {});
struct WindowPoint {
  double x = 0, y = 0;
};
// The normal geometry to keep once a window settled at `width` by `height`.
// `position` is where the window is, or nullopt where the system never tells
// a window its place (Wayland): the position kept before then stays, so a
// made-up one (the toolkit's shadow margins) is never saved. A move keeps the
// position it left in prev_x, prev_y.
WindowState settled_geometry(const WindowState& kept, double width, double height, std::optional<WindowPoint> position);
// Whether a window at the saved position would show on a connected monitor:
// enough of its top band (where its title bar is) lies on one of them for the
// user to see it and grab it.
bool position_on_monitors(const WindowState& state, const std::vector<MonitorRect>& monitors);

class WindowStatePlugin : public Plugin {
 public:
  static constexpr std::string_view file_name = ".window-state.json";
  WindowStatePlugin() = default;
  // Waits for a read or write still under way.
  ~WindowStatePlugin() override;
  std::string_view name() const override { return "window-state"; }
  // Finds the file and starts reading it on the blocking pool.
  Status setup(const AppHandle& app) override;
  // Writes whatever is not yet on disk.
  void on_exit() override;

  // The state saved for a window (waits for the file to have been read).
  std::optional<WindowState> saved(std::string_view label) const;
  // Remembers a window's state; the file is rewritten on the blocking pool.
  // An invalid or unchanged state writes nothing.
  void update(std::string_view label, const WindowState& state);
  // Waits until every state given to update() is written (or failed to be).
  void flush();
  std::optional<std::filesystem::path> path() const;

 private:
  void load();
  void write_pending();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::filesystem::path> path_;
  std::map<std::string, WindowState> states_;
  bool loaded_ = true;  // until setup starts a read
  bool writing_ = false;
  uint64_t generation_ = 0;  // bumped by every change
  uint64_t written_ = 0;     // the generation last handed to the disk
};

}  // namespace talvo::shell
