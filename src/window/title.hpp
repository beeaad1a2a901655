// The window title follows the page title.
#pragma once
#include <string>

#include "shell/window.hpp"

namespace talvo {

void on_title_changed(shell::Window& window, const std::string& title);

// The window title for a page title: the title as it is, or "Talvo" when it
// holds nothing but white space.
std::string title_for_page(const std::string& title);

}  // namespace talvo
