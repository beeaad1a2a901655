// The proof key of one sign-in (a fresh verifier and its S256 challenge) and
// the provider's start address that the system browser opens. Both texts are
// 43 characters of the base64url alphabet; the verifier is never logged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "signin/types.hpp"

namespace talvo {

struct PkcePair {
  std::string code_verifier;
  std::string code_challenge;
};

// 32 bytes from the system's random source; fatal "system random source"
// when it fails.
PkcePair new_pkce_pair();

// The challenge for a verifier: base64url (no padding) of SHA-256 over the
// verifier's text.
std::string pkce_challenge(std::string_view code_verifier);

// api_origin + "/api/v1/auth/oauth/<provider>/native/start" with the pairs
// platform, code_challenge, return, port and (when given) ref, in that order.
net::Url signin_start_url(const net::Url& api_origin, SigninProvider provider, std::string_view code_challenge,
                          uint16_t port, const std::optional<std::string>& ref);

}  // namespace talvo
