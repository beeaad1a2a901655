// The main web view's four handlers: navigation policy, new-window requests,
// download destinations and page titles. All run on the main thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace talvo {

bool navigation_policy(const shell::AppHandle& app, const net::Url& url);
bool on_navigation(const shell::AppHandle& app, const net::Url& url);
shell::WindowOpenAnswer on_new_window(const shell::AppHandle& app, const net::Url& url,
                                      const shell::WindowOpenDetails& details);
bool on_download(const std::optional<std::filesystem::path>& download_folder, shell::Window& window,
                 shell::DownloadEvent& event);
void on_title_changed(shell::Window& window, const std::string& title);

// The script run at the start of every top-frame document of the main window.
extern const std::string_view page_script;

}  // namespace talvo
