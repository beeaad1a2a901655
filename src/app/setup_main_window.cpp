#include "app/setup_main_window.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "state/main_window.hpp"
#include "text/language.hpp"
#include "text/texts.hpp"
#include "updates/updates.hpp"
#include "window/downloads.hpp"
#include "window/navigation.hpp"
#include "window/new_window.hpp"
#include "window/page_script.hpp"
#include "window/title.hpp"

namespace talvo {

namespace {

constexpr shell::Rgba window_background{10, 11, 15, 255};
constexpr std::pair<double, double> main_window_size{1280.0, 832.0};
constexpr std::pair<double, double> main_window_min_size{900.0, 600.0};

}  // namespace

PageConfig page_config(const Site& site, bool arabic) {
  return PageConfig{site.origin.origin(), std::string(language_code(arabic))};
}

std::string page_config_json(const Site& site, bool arabic) {
  PageConfig config = page_config(site, arabic);
  // nlohmann's default object is ordered by key and dump() without an indent
  // writes no white space, which is exactly the form pages receive.
  nlohmann::json object = {{"lang", config.lang}, {"site", config.site}};
  return object.dump();
}

std::string main_page_script(const Site& site, bool arabic) {
  return replace_all(page_script, page_config_placeholder, page_config_json(site, arabic));
}

Status setup_main_window(const shell::AppHandle& app) {
  const AppState& state = app.state<AppState>();
  Site site = state.site;
  const bool arabic = state.arabic;

  shell::AppHandle navigation_app = app.clone();
  shell::AppHandle new_window_app = app.clone();

  // Without a download folder (no home folder is known) downloads are named
  // in the folder the web view would save them in on its own.
  std::optional<std::filesystem::path> download_folder;
  if (auto dir = app.download_dir()) download_folder = std::move(*dir);

  shell::WindowOptions options;
  options.label = std::string(main_window_label);
  options.app_page = "index.html";
  options.title = std::string(fallback_title);
  options.init_script = main_page_script(site, arabic);
  options.webview_background = window_background;
  options.window_background = window_background;
  options.inner_size = main_window_size;
  options.min_width = main_window_min_size.first;
  options.min_height = main_window_min_size.second;
  options.theme = shell::Theme::dark;
  options.primary = true;

  options.on_navigation = [navigation_app](const net::Url& url) { return on_navigation(navigation_app, url); };
  options.on_new_window = [new_window_app](const net::Url& url, const shell::WindowOpenDetails& details) {
    return on_new_window(new_window_app, url, details);
  };
  options.on_title_changed = [](shell::Window& window, const std::string& title) { on_title_changed(window, title); };
  auto in_flight = std::make_shared<DownloadsInFlight>();
  options.on_download = [download_folder, in_flight](shell::Window& window, shell::DownloadEvent& event) {
    return on_download(download_folder, *in_flight, window, event);
  };

  Result<std::shared_ptr<shell::Window>> window = app.build_window(std::move(options));
  if (!window) return window.error();

  // The schedule starts only once the window exists; nobody waits for it.
  shell::Runtime::shared().spawn(update_loop(app.clone()));
  return Status::success();
}

}  // namespace talvo
