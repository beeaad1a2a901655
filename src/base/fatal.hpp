// The one way a broken expectation ends the process: the fixed message (and a
// description, when there is one) goes to standard error, then abort() without
// unwinding, clean-up or exit handlers. Every thread uses it.
#pragma once
#include <string_view>

namespace talvo {

[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, std::string_view description);

}  // namespace talvo
