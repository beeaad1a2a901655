// New-window requests from the main window's pages: a site page opens in the
// main window, anything else goes through the navigation policy; no second
// window is ever made.
#pragma once
#include "net/url.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace talvo {

shell::WindowOpenAnswer on_new_window(const shell::AppHandle& app, const net::Url& url,
                                      const shell::WindowOpenDetails& details);

}  // namespace talvo
