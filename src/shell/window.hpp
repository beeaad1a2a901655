// A window of the shell with its one web view, as the application sees it:
// plain values in and out. Every operation may be called from any thread;
// off the main thread the fire-and-forget ones are posted to the main thread
// (in call order) and url() blocks until the main thread answers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/url.hpp"

namespace talvo::shell {

// The shell's own scheme for app pages, served from the asset table under
// the host "localhost": talvo://localhost/index.html.
inline constexpr std::string_view app_asset_scheme = "talvo";
inline constexpr std::string_view app_asset_host = "localhost";

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status navigate(const net::Url& url) = 0;
  virtual Status eval(const std::string& script) = 0;
  virtual Status set_zoom(double factor) = 0;
  virtual Result<net::Url> url() = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class Theme { system, light, dark };

// Size and position a page asked for with its new-window request.
struct WindowOpenDetails {
  std::optional<std::pair<double, double>> size;
  std::optional<std::pair<double, double>> position;
};

// allow: the shell opens a window of its own; create: not used here; deny: no window.
enum class WindowOpenAnswer { allow, create, deny };

struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  net::Url url;
  // requested: the file name the web view suggests, as the server sent it
  // (it may carry folder parts or be empty); the handler replaces it with the
  // absolute path to save at. The shell decides no folders or names.
  // finished: the destination the download was given.
  std::filesystem::path destination;
  // requested: the folder the web view would save the download in if left
  // to itself (the desktop's download folder, else the home folder), when
  // the shell knows it.
  std::optional<std::filesystem::path> web_view_folder;
  // finished: where the file ended up, and whether it succeeded.
  std::optional<std::filesystem::path> final_path;
  bool success = false;
};

// Everything a window is built from. Handlers are called on the main thread.
struct WindowOptions {
  std::string label;
  std::string app_page;  // a page of the shell's own scheme, e.g. "index.html"
  std::string title;
  std::optional<std::string> init_script;  // main frame only, at document start
  std::optional<Rgba> webview_background;
  std::optional<Rgba> window_background;
  std::optional<std::pair<double, double>> inner_size;
  std::optional<double> min_width;
  std::optional<double> min_height;
  Theme theme = Theme::system;
  // The application's main window: it carries the application menu, and
  // window commands go to it when no window is active. At most one window
  // is primary.
  bool primary = false;

  // Navigation: true lets it proceed. Unset: everything proceeds.
  std::function<bool(const net::Url&)> on_navigation;
  // New-window requests. Unset: deny.
  std::function<WindowOpenAnswer(const net::Url&, const WindowOpenDetails&)> on_new_window;
  std::function<void(Window&, const std::string&)> on_title_changed;
  // Downloads: sets event.destination; false refuses the download. A
  // destination that is not an absolute path (the bare suggestion left as it
  // was) gives way to where the web view would save the download on its own,
  // under the web view's own name, unique or not.
  // Unset: every download is refused.
  std::function<bool(Window&, DownloadEvent&)> on_download;
};

}  // namespace talvo::shell
