// The PKCE pair and the provider's start address.
#include <gtest/gtest.h>

#include <set>

#include "signin/pkce.hpp"
#include "site/site.hpp"
#include "text/json_string.hpp"

namespace talvo {
namespace {

TEST(Pkce, ChallengeIsUnpaddedBase64UrlOfSha256OverTheVerifierText) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Each of the 50 pairs must give a 43-character verifier and challenge made only of token
// characters. 43 is the unpadded base64url length of a 32-byte SHA-256 digest (32 × 4 / 3 = 42.67,
// rounded up). The challenge must also recompute from the verifier.
TEST(Pkce, PairsAreFreshTokensOf43Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    PkcePair p = new_pkce_pair();
    EXPECT_EQ(p.code_verifier.size(), 43u);
    EXPECT_EQ(p.code_challenge.size(), 43u);
    EXPECT_FALSE(has_non_token_char(p.code_verifier)) << p.code_verifier;
    EXPECT_FALSE(has_non_token_char(p.code_challenge)) << p.code_challenge;
    EXPECT_EQ(p.code_challenge, pkce_challenge(p.code_verifier));
    // Verifiers and challenges share one set, so a verifier equal to any earlier challenge fails
    // too, not just a repeated verifier.
    EXPECT_TRUE(seen.insert(p.code_verifier).second);
    EXPECT_TRUE(seen.insert(p.code_challenge).second);
  }
}

// The cases cover an absent ref, port 0, the highest port 65535, a 64-character ref, an origin
// whose path, query and fragment must be dropped, and a plain http origin with its own port.
TEST(StartUrl, CarriesThePairsInOrderOnTheProvidersPath) {
  const std::string ch = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string ref64(64, 'r');
  struct Case {
    std::string origin;
    SigninProvider provider;
    uint16_t port;
    std::optional<std::string> ref;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://talvo.app", SigninProvider::google, 53124, std::nullopt,
       "https://talvo.app/api/v1/auth/oauth/google/native/start?platform=desktop&code_challenge=" + ch +
           "&return=loopback&port=53124"},
      {"https://talvo.app", SigninProvider::apple, 0, std::string("spring-24_a"),
       "https://talvo.app/api/v1/auth/oauth/apple/native/start?platform=desktop&code_challenge=" + ch +
           "&return=loopback&port=0&ref=spring-24_a"},
      {"https://talvo.app/some/path?q=1#f", SigninProvider::microsoft, 65535, ref64,
       "https://talvo.app/api/v1/auth/oauth/microsoft/native/start?platform=desktop&code_challenge=" + ch +
           "&return=loopback&port=65535&ref=" + ref64},
      {"http://127.0.0.1:8080", SigninProvider::google, 1, std::nullopt,
       "http://127.0.0.1:8080/api/v1/auth/oauth/google/native/start?platform=desktop&code_challenge=" + ch +
           "&return=loopback&port=1"},
  };
  for (const Case& c : cases) {
    auto origin = net::Url::parse(c.origin);
    ASSERT_TRUE(origin);
    // href() compares the whole serialized address, so the pairs must also come out in the
    // expected order.
    EXPECT_EQ(signin_start_url(*origin, c.provider, ch, c.port, c.ref).href(), c.want);
  }
}

}  // namespace
}  // namespace talvo
