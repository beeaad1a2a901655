// Whether the service offers sign-in through the system browser for a
// provider: one GET of the providers list on the API origin, trusting only
// the built-in roots. Every failure is a plain false.
#pragma once
#include <string_view>

#include "shell/runtime.hpp"
#include "signin/types.hpp"

namespace talvo {

// The site must stay alive until the returned task has been awaited.
shell::Task<bool> check_browser_signin(const Site& site, SigninProvider provider);

// The decision over the providers answer: true only for the JSON literal true
// at <provider>.browser of a whole, well-formed body.
bool providers_answer_allows(std::string_view body, bool body_complete, SigninProvider provider);

}  // namespace talvo
