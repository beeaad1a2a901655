// Text helpers for what the application writes into page scripts and checks
// in untrusted input: JSON string literals and the token test for codes and
// referral tags.
#pragma once
#include <string>
#include <string_view>

namespace talvo {

std::string json_string(std::string_view text);
// True when the text holds a byte outside A-Z a-z 0-9 "-" "_".
bool has_non_token_char(std::string_view text);

}  // namespace talvo
