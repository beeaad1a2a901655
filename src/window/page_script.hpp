// The script run at the start of every top-frame document of the main window.
#pragma once
#include <string_view>

namespace talvo {

extern const std::string_view page_script;

}  // namespace talvo
