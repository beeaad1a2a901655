// Text helpers for what the application writes into page scripts and checks
// in untrusted input: JSON string literals, the token test for codes and
// referral tags, and strict UTF-8 validation.
#pragma once
#include <string>
#include <string_view>

namespace talvo {

std::string json_string(std::string_view text);
// True when the text holds a byte outside A-Z a-z 0-9 "-" "_".
bool has_non_token_char(std::string_view text);
// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace talvo
