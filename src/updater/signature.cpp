// Minisign keys and signatures, read and checked with libsodium. A public-key
// file is an untrusted comment line and the base64 of "Ed" + key id (8 bytes)
// + Ed25519 key (32 bytes). A signature file is an untrusted comment line,
// the base64 of algorithm + key id + signature (64 bytes), a trusted comment
// line and the base64 of the global signature over signature + comment.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "updater/signature.hpp"

#include "base/crypto.hpp"

namespace talvo::updater {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Decodes standard base64 with padding, passing over the characters in base64_skipped wherever
// they stand. The buffer has room for every three bytes per four characters plus three spare. A
// 56-character key line gets 45 bytes and yields 42. Decoding that stops before the text's end, at
// a character outside the alphabet, is refused rather than cut short.
Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), base64_skipped, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error{"invalid base64"};
  out.resize(len);
  return out;
}

// Splits into lines, dropping a carriage return before each line feed and
// the empty pieces after the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Blank lines in the middle are kept as empty entries, so they count toward the line totals the
  // parsers check. For example, "a\r\nb\n\n" gives ["a", "b"].
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool verify(const uint8_t* sig, const uint8_t* msg, size_t len, const std::array<uint8_t, 32>& key) {
  return crypto_sign_verify_detached(sig, msg, len, key.data()) == 0;
}

}  // namespace

// Accepts two lines, a comment line then the key, or the key line alone. Any other count, such as
// a blank line between the two, is refused.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 2 && starts_with(lines[0], untrusted_prefix)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];  // the key line alone, as minisign also accepts it
  } else {
    return Error{"the public key is not a minisign public-key file"};
  }
  auto raw = base64_decode(key_line);
  // The decoded key is 42 bytes: the two algorithm letters, the 8-byte key id at offset 2, and the
  // 32-byte key at offset 10.
  if (!raw || raw->size() != 2 + 8 + 32) return Error{"the public key line is not a minisign key"};
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error{"the public key's algorithm is not Ed25519"};
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Exactly four lines are required after lines_of drops a trailing blank, so no extra lines are
// allowed between or after them.
Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return Error{"the signature is not a minisign signature file"};
  if (!starts_with(lines[0], untrusted_prefix)) return Error{"the signature has no untrusted comment line"};
  auto raw = base64_decode(lines[1]);
  // The decoded line is 74 bytes: the two algorithm letters, the key id at offset 2, and the
  // 64-byte signature at offset 10.
  if (!raw || raw->size() != 2 + 8 + 64) return Error{"the signature line is not a minisign signature"};
  MinisignSignature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return Error{"the signature's algorithm is not supported"};
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!starts_with(lines[2], trusted_prefix)) return Error{"the signature has no trusted comment line"};
  // Only "trusted comment: ", including its space, is taken off. The rest is kept byte for byte,
  // because the global signature is checked over exactly this text.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return Error{"the global signature is malformed"};
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// The base64 decodes to the whole file's text, whose own key line is base64 again and is decoded a
// second time by the parser.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return Error{"the public key is not base64"};
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return Error{"the signature is not base64"};
  return parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Status verify_minisign(std::string_view message, const MinisignPublicKey& key, const MinisignSignature& sig) {
  crypto_ready();
  // A differing key id is refused before any signature arithmetic.
  if (sig.key_id != key.key_id) return Error{"the signature was made with another key"};
  const auto* msg = reinterpret_cast<const uint8_t*>(message.data());
  if (sig.prehashed) {
    // For "ED" signatures the signed message is the unkeyed 64-byte BLAKE2b digest of the message,
    // so the Ed25519 check runs over those 64 bytes instead of the whole archive.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), msg, message.size(), nullptr, 0);
    if (!verify(sig.signature.data(), digest.data(), digest.size(), key.key))
      return Error{"the signature does not match the archive"};
  } else if (!verify(sig.signature.data(), msg, message.size(), key.key)) {
    return Error{"the signature does not match the archive"};
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. A comment
  // changed by even one byte fails here even when the message check passed.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!verify(sig.global_signature.data(), global.data(), global.size(), key.key))
    return Error{"the signature's trusted comment does not verify"};
  return {};
}

// Decodes the key first, then the signature, then verifies, returning the first error unchanged. A
// bad key is therefore reported even when the signature is also malformed.
Status verify_update_signature(std::string_view message, std::string_view pubkey_base64,
                               std::string_view signature_base64) {
  crypto_ready();
  auto key = decode_minisign_public_key(pubkey_base64);
  if (!key) return key.error();
  auto sig = decode_minisign_signature(signature_base64);
  if (!sig) return sig.error();
  return verify_minisign(message, *key, *sig);
}

}  // namespace talvo::updater
