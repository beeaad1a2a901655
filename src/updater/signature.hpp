// The minisign format over libsodium: public-key and signature files, in
// their text or base64 form, and the verification an update archive must
// pass before any of it reaches the disk.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvo::updater {

// What reading the base64 of a key or signature skips wherever it stands:
// spaces, tabs and line breaks, so that a text wrapped in lines reads the same.
inline constexpr char base64_skipped[] = " \t\r\n";

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signed over BLAKE2b-512 of the message
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// `text` is the key or signature file itself (lines of text).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// Both arguments are the base64 form of the whole file, as the settings and
// the manifest carry them.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64);

// Verifies `message` against the signature and the key: the key ids must
// match, the signature must hold over the message (or its BLAKE2b-512 for
// prehashed signatures) and the global signature over signature + trusted
// comment.
Status verify_minisign(std::string_view message, const MinisignPublicKey& key, const MinisignSignature& sig);
// The same from the base64 forms.
Status verify_update_signature(std::string_view message, std::string_view pubkey_base64,
                               std::string_view signature_base64);

}  // namespace talvo::updater
