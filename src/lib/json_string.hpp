// Text as a JSON string literal, safe to put into a page script.
#pragma once
#include <string>
#include <string_view>

namespace talvo {

std::string json_string(std::string_view text);
// True when the text holds a byte outside A-Z a-z 0-9 "-" "_".
bool has_non_token_char(std::string_view text);

}  // namespace talvo
