// The embedded launch-page table: exact-key lookups, that every stored file
// decodes to its source in web/ (the launch script and the markup with the
// built-in origin written in), the script hashes, and refusal of a damaged
// entry.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config/assets.hpp"
#include "talvo_settings.hpp"

namespace talvo::config {
namespace {

// A missing file fails the test but still yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The source of a stored file: web/, except the launch script and the
// markup, which are stored with the built-in site origin written in.
std::string web_file(std::string_view key) {
  // The launch script and markup are compared with the build tree's generated copies, other keys
  // with the source tree's web folder; keys start with '/', so they join directly.
  const std::string dir = key == "/launch.mjs" || key == "/index.html" ? std::string(TALVO_BINARY_DIR) + "/generated/web"
                                                                         : std::string(TALVO_SOURCE_DIR) + "/web";
  return read_file(dir + std::string(key));
}

// The SHA-256 digest in padded standard base64 is 44 characters; with the 'sha256- prefix and
// closing quote that makes the 53 checked below.
std::string csp_sha256(const std::string& bytes) {
  // sodium_init returns 0, or 1 when already initialised; only a negative value is a failure.
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Entries must come in this order, each stored form must be smaller than its source, and each
// lookup must decode to the exact source bytes.
TEST(AssetTable, StoresTheFourFilesInOrderAndDecodesEachToItsSource) {
  const AssetTable t = embedded_assets();
  const auto entries = asset_iteration(t);
  ASSERT_EQ(entries.size(), 4u);
  const char* keys[] = {"/launch.mjs", "/index.html", "/launch-core.mjs", "/launch.css"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].key, keys[i]);
    const std::string source = web_file(keys[i]);
    EXPECT_LT(entries[i].stored.size(), source.size()) << keys[i] << " is stored compressed";
    const auto plain = asset_lookup(t, keys[i]);
    ASSERT_TRUE(plain.has_value()) << keys[i];
    EXPECT_EQ(*plain, source) << keys[i];
  }
}

TEST(AssetTable, TheBuiltInOriginIsWrittenIntoTheScriptAndTheMarkup) {
  // The launch script's fallback site, and the markup's early connection to
  // the site the page is about to probe.
  const struct {
    const char* key;
    const char* marker;
  } cases[] = {{"/launch.mjs", "\"@TALVO_BUILTIN_SITE_ORIGIN@\""},
               {"/index.html", "<link rel=\"preconnect\" href=\"@TALVO_BUILTIN_SITE_ORIGIN@\">"}};
  // The expected text is the source with only the placeholder inside the marker replaced, so any
  // other change in the stored file fails the comparison.
  const std::string origin(settings::site_origin_setting);
  const std::string placeholder = "@TALVO_BUILTIN_SITE_ORIGIN@";
  for (const auto& c : cases) {
    const std::string source = read_file(std::string(TALVO_SOURCE_DIR) + "/web" + c.key);
    const std::string marker = c.marker;
    ASSERT_NE(source.find(marker), std::string::npos) << c.key;
    std::string written = marker;
    written.replace(written.find(placeholder), placeholder.size(), origin);
    std::string want = source;
    want.replace(want.find(marker), marker.size(), written);
    const auto stored = asset_lookup(embedded_assets(), c.key);
    ASSERT_TRUE(stored.has_value()) << c.key;
    EXPECT_EQ(*stored, want) << c.key;
  }
  EXPECT_NE(origin.back(), '/');
}

TEST(AssetTable, LookupIsExactAndCaseSensitive) {
  const AssetTable t = embedded_assets();
  // Each near miss must find nothing: no leading slash, other case, trailing slash, doubled slash,
  // query or extra folder.
  for (const char* miss : {"index.html", "/INDEX.HTML", "/Index.html", "/index.html/", "/index.htm", "/", "",
                           "//index.html", "/index.html?x", "launch.css", "/web/launch.css"}) {
    EXPECT_FALSE(asset_lookup(t, miss).has_value()) << '"' << miss << '"';
  }
}

TEST(AssetTable, ScriptHashesMatchThePlainScripts) {
  const AssetTable t = embedded_assets();
  // Two hashes are expected in this order: launch-core first, then launch.
  ASSERT_EQ(t.script_hashes.size(), 2u);
  const char* scripts[] = {"/launch-core.mjs", "/launch.mjs"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(t.script_hashes[i].kind, CspHash::Kind::script);
    EXPECT_EQ(t.script_hashes[i].text.size(), 53u);
    EXPECT_EQ(t.script_hashes[i].text, csp_sha256(web_file(scripts[i]))) << scripts[i];
  }
  ASSERT_EQ(t.page_hashes.size(), 1u);
  EXPECT_EQ(t.page_hashes[0].page, "/index.html");
  // The launch page is listed with no hashes of its own, yet asset_csp_hashes gives it both script
  // hashes, as it does an unlisted page.
  EXPECT_TRUE(t.page_hashes[0].hashes.empty());
  // Every page gets all script hashes, listed or not.
  EXPECT_EQ(asset_csp_hashes(t, "/index.html").size(), 2u);
  EXPECT_EQ(asset_csp_hashes(t, "/other.html").size(), 2u);
  EXPECT_EQ(asset_csp_hashes(t, "/index.html")[0].text, t.script_hashes[0].text);
}

// Each damaged entry must give no value rather than partial text: half of a real stream, plain
// text, a real stream with extra bytes, and an empty stored value.
TEST(AssetTable, DamagedStoredBytesGiveNone) {
  const AssetTable real = embedded_assets();
  const std::string_view good = real.entries[1].stored;
  const std::string truncated(good.substr(0, good.size() / 2));
  const std::string trailing = std::string(good) + "junk";
  const AssetEntry entries[] = {
      {"/cut.html", truncated}, {"/noise.html", "not brotli at all, just text"}, {"/tail.html", trailing}, {"/empty", ""}};
  // The damaged table holds only these four entries and empty hash lists.
  const AssetTable damaged{entries, {}, {}};
  for (const AssetEntry& e : entries) {
    EXPECT_FALSE(asset_lookup(damaged, e.key).has_value()) << e.key;
  }
}

}  // namespace
}  // namespace talvo::config
