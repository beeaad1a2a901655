// Signature checks against keys and signatures made by the minisign tool at
// test time: what minisign signs verifies, anything altered is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/signature.hpp"
#include "updater_test_helpers.hpp"

namespace talvo::updater {
namespace {

using talvo::test::base64;
using talvo::test::MinisignKeys;
using ::testing::HasSubstr;

class Signatures : public ::testing::Test {
 protected:
  // The suite fixture makes its key pairs once, because each pair costs a run of minisign -G; the
  // raw pointers live from here until TearDownTestSuite.
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys();
    // A second, independent key pair gives the signatures and key ids that must not match keys_.
    other_ = new MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_ = nullptr;
  // The explicit length keeps the embedded NUL and the bytes after it, which construction from a
  // bare char pointer would cut off at the NUL.
  const std::string archive_ = std::string("\x1f\x8b archive bytes \0 with a NUL", 28);
};

TEST_F(Signatures, PrehashedAndLegacySignaturesVerify) {
  // false signs prehashed and true passes minisign -l for a legacy signature, so both algorithms
  // go through the same checks.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = keys_->sign(archive_, legacy, "timestamp:1 file:talvo.tar.gz");
    auto parsed = decode_minisign_signature(sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    // The decoded prehashed flag must be the opposite of the legacy switch used when signing.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:talvo.tar.gz");
    Status st = verify_update_signature(archive_, keys_->pubkey_base64(), sig);
    EXPECT_TRUE(st.ok()) << st.error().message;
  }
}

TEST_F(Signatures, AlteredMessageKeyOrCommentIsRefused) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The raw signature file text is kept so its trusted comment can be edited before it is
    // base64-encoded.
    const std::string file = keys_->sign_file(archive_, legacy, "original comment");
    const std::string sig = base64(file);

    std::string flipped = archive_;
    // Flipping the lowest bit of one middle byte (index 14 of the 28 bytes) keeps the length but
    // changes the content.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(verify_update_signature(flipped, keys_->pubkey_base64(), sig).ok());
    EXPECT_FALSE(verify_update_signature(archive_ + "x", keys_->pubkey_base64(), sig).ok());

    auto wrong_key = verify_update_signature(archive_, other_->pubkey_base64(), sig);
    ASSERT_FALSE(wrong_key.ok());
    EXPECT_THAT(wrong_key.error().message, HasSubstr("another key"));

    // The same signature under another key's id: the Ed25519 check refuses it.
    auto mine = *decode_minisign_signature(sig);
    auto theirs = *decode_minisign_public_key(other_->pubkey_base64());
    // Copying their key id onto my signature gets past the key-id comparison that gives "another
    // key" above.
    mine.key_id = theirs.key_id;
    EXPECT_FALSE(verify_minisign(archive_, theirs, mine).ok());

    std::string edited = file;
    // Both texts are 16 characters long, so the file keeps its layout and only the trusted comment
    // differs.
    edited.replace(edited.find("original comment"), 16, "edited comment!!");
    auto comment = verify_update_signature(archive_, keys_->pubkey_base64(), base64(edited));
    ASSERT_FALSE(comment.ok());
    EXPECT_THAT(comment.error().message, HasSubstr("trusted comment"));
  }
}

TEST_F(Signatures, MalformedKeysAndSignaturesGiveErrors) {
  const std::string good_sig = keys_->sign(archive_);
  const std::string good_key = keys_->pubkey_base64();
  const std::string sig_file = keys_->sign_file(archive_);
  // Rebuilds the signature file without its line number drop (counted from 0), keeping each
  // remaining line with its newline, then base64-encodes it.
  auto lines_without = [&](size_t drop) {
    std::string out;
    size_t start = 0, i = 0;
    while (start < sig_file.size()) {
      size_t nl = sig_file.find('\n', start);
      if (i++ != drop) out += sig_file.substr(start, nl - start + 1);
      start = nl + 1;
    }
    return base64(out);
  };
  // Each pair is {key, signature}: empty, non-base64 or truncated inputs on either side, signature
  // files missing one line, and finally the key and signature swapped.
  const std::pair<std::string, std::string> cases[] = {
      {"", good_sig},
      {"not base64 at all!", good_sig},
      {base64("untrusted comment: x\nAAAA\n"), good_sig},
      {good_key, ""},
      {good_key, "%%%"},
      {good_key, base64("just one line")},
      {good_key, lines_without(0)},
      {good_key, lines_without(2)},
      {good_key, lines_without(3)},
      {good_sig, good_key},
  };
  // Every case must fail, and the message prints the pair that did not.
  for (const auto& [key, sig] : cases) {
    EXPECT_FALSE(verify_update_signature(archive_, key, sig).ok()) << key << " / " << sig;
  }
}

TEST_F(Signatures, PublicKeyFileFormsAreRead) {
  std::string file = talvo::test::read_file(keys_->pub());
  auto from_file = parse_minisign_public_key(file);
  ASSERT_TRUE(from_file.ok());
  // The key line alone, as minisign's -P takes it, gives the same key.
  auto key_line = file.substr(file.find('\n') + 1);
  auto from_line = parse_minisign_public_key(key_line);
  ASSERT_TRUE(from_line.ok());
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->key_id, from_line->key_id);
  // Windows line ends are accepted as well.
  std::string crlf = file;
  // Only the first line end becomes CRLF, so a mixed file must parse too.
  crlf.replace(crlf.find('\n'), 1, "\r\n");
  EXPECT_TRUE(parse_minisign_public_key(crlf).ok());
}

}  // namespace
}  // namespace talvo::updater
