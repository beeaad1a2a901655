// The public root certificates built into the program at build time from the
// build machine's CA bundle. The sign-in's requests trust these and nothing
// else; the text is PEM, never empty, and never read from disk at run time.
#pragma once
#include <string_view>

namespace talvo::net {

std::string_view builtin_root_certificates();

}  // namespace talvo::net
