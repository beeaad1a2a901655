// PKCE (S256) and the start address. libsodium gives SHA-256 and the
// base64url writer; the random bytes come straight from getentropy.
#include "signin/pkce.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/crypto.hpp"
#include "base/fatal.hpp"

namespace talvo {
namespace {

// Thirty-two bytes encode to 43 base64url characters without padding (32 × 4 / 3 rounded up), the
// verifier length the header promises.
constexpr std::size_t pkce_random_len = 32;
// getentropy gives at most this many bytes per call.
constexpr std::size_t entropy_call_max = 256;

std::string base64url(const unsigned char* bytes, std::size_t len) {
  // libsodium's encoded length counts a terminating NUL, so cap is one byte longer than the text
  // that gets written.
  const std::size_t cap = sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, bytes, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Trimming at the first NUL drops that terminator, leaving only the encoded characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

std::string pkce_challenge(std::string_view code_verifier) {
  crypto_ready();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // The hash runs over the verifier's text exactly as given, with no trimming or re-encoding.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(code_verifier.data()),
                     code_verifier.size());
  return base64url(digest.data(), digest.size());
}

PkcePair new_pkce_pair() {
  crypto_ready();
  std::array<unsigned char, pkce_random_len> random{};
  // Chunks keep each getentropy call within its limit; for these 32 bytes the loop runs once.
  for (std::size_t done = 0; done < random.size();) {
    const std::size_t n = std::min(entropy_call_max, random.size() - done);
    // There is no weaker fallback source: a failed read ends the process.
    if (::getentropy(random.data() + done, n) != 0) fatal("system random source", std::strerror(errno));
    done += n;
  }
  PkcePair pair;
  pair.code_verifier = base64url(random.data(), random.size());
  sodium_memzero(random.data(), random.size());
  // The challenge is taken over the encoded verifier text, not the raw bytes, which are already
  // wiped here.
  pair.code_challenge = pkce_challenge(pair.code_verifier);
  return pair;
}

net::Url signin_start_url(const net::Url& api_origin, SigninProvider provider, std::string_view code_challenge,
                          uint16_t port, const std::optional<std::string>& ref) {
  std::string path(provider_path_prefix);
  path.append(provider_name(provider)).append("/native/start");
  auto url = api_origin.join(path);
  if (!url) fatal("valid path", path);
  net::QueryPairs pairs = {
      {"platform", "desktop"},
      {"code_challenge", std::string(code_challenge)},
      {"return", "loopback"},
      {"port", std::to_string(port)},
  };
  // The optional ref comes after port, so the query keeps the pair order the header documents.
  if (ref) pairs.emplace_back("ref", *ref);
  url->append_query_pairs(pairs);
  return std::move(*url);
}

}  // namespace talvo
