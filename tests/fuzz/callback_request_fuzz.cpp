// Arbitrary bytes as the loopback callback request: the check must answer
// without crashing, and whatever it accepts must keep the callback's rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signin/callback_server.hpp"
#include "text/json_string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using talvo::CallbackOutcome;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const CallbackOutcome out = talvo::parse_callback_request(bytes);
  switch (out.kind) {
    case CallbackOutcome::Kind::none:
      break;
    case CallbackOutcome::Kind::code:
      if (out.code.size() < 32 || out.code.size() > 128 || talvo::has_non_token_char(out.code)) __builtin_trap();
      if (bytes.substr(0, 4) != "GET ") __builtin_trap();
      break;
    case CallbackOutcome::Kind::error: {
      bool known = false;
      for (std::string_view e : talvo::signin_error_codes)
        known = known || (e == out.error && e.data() == out.error.data());
      if (!known) __builtin_trap();
      break;
    }
  }
  return 0;
}
