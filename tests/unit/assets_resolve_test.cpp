// How an app-page address of the shell's own scheme resolves: the file, its
// content type, and the content policy that only HTML pages carry.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "talvo_settings.hpp"

namespace talvo::config {
namespace {

// One configuration built from the embedded assets is shared by every test in the suite and freed
// after the last; tests needing other settings build their own.
class AppPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config = new AppConfig(build_context(embedded_assets())); }
  static void TearDownTestSuite() { delete config; }
  static AppConfig* config;

  // Returns the plain file for an exact table key; callers pass only keys that exist.
  static std::string file(std::string_view key) { return *asset_lookup(config->assets, key); }
};
AppConfig* AppPage::config = nullptr;

TEST_F(AppPage, AddressesResolveToFilesWithTheirTypes) {
  struct Case {
    const char* address;
    const char* key;
    const char* type;
  };
  // Every address resolves: the bare origin, a trailing slash, a missing extension, query,
  // fragment and an encoded dot reach their file, while unknown, case-changed, encoded-traversal
  // or undecodable paths fall back to the launch page.
  const Case cases[] = {
      {"talvo://localhost", "/index.html", "text/html"},
      {"talvo://localhost/", "/index.html", "text/html"},
      {"talvo://localhost/index.html", "/index.html", "text/html"},
      {"talvo://localhost/index", "/index.html", "text/html"},
      {"talvo://localhost/index.html/", "/index.html", "text/html"},
      {"talvo://localhost/?lang=ar", "/index.html", "text/html"},
      {"talvo://localhost/#top", "/index.html", "text/html"},
      {"talvo://localhost/launch.mjs", "/launch.mjs", "text/javascript"},
      {"talvo://localhost/launch-core.mjs?v=2#x", "/launch-core.mjs", "text/javascript"},
      {"talvo://localhost/launch.css", "/launch.css", "text/css"},
      {"talvo://localhost/launch%2Ecss", "/launch.css", "text/css"},
      {"talvo://localhost/launch.css?a/b#c", "/launch.css", "text/css"},
      {"talvo://localhost/nothing-here", "/index.html", "text/html"},
      {"talvo://localhost/missing.css", "/index.html", "text/html"},
      {"talvo://localhost/a/b/c/", "/index.html", "text/html"},
      {"talvo://localhost/%FF%FE%", "/index.html", "text/html"},
      {"talvo://localhost/..%2F..%2Fetc%2Fpasswd", "/index.html", "text/html"},
      {"talvo://localhost/LAUNCH.CSS", "/index.html", "text/html"},
      {"/launch.css", "/launch.css", "text/css"},
      {"", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const AppPageResponse r = resolve_app_page(*config, c.address);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.body, file(c.key));
    EXPECT_EQ(r.content_type, c.type);
    // A policy header is expected exactly when the resolved key ends in ".html".
    EXPECT_EQ(r.content_security_policy.has_value(), std::string_view(c.key).ends_with(".html"));
  }
}

// Splits at each "; " and then at the first space, e.g. "default-src 'self'; img-src 'self' data:"
// gives two entries. A header ending in "; " leaves pos equal to size, so the loop reads one empty
// directive, which has no space and fails.
std::map<std::string, std::string> directives(const std::string& header) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= header.size()) {
    const size_t end = std::min(header.find("; ", pos), header.size());
    const std::string d = header.substr(pos, end - pos);
    const size_t space = d.find(' ');
    EXPECT_NE(space, std::string::npos) << d;
    EXPECT_TRUE(out.emplace(d.substr(0, space), d.substr(space + 1)).second) << "directive once: " << d;
    pos = end + 2;
  }
  return out;
}

TEST_F(AppPage, LaunchPagePolicyAddsBothScriptHashes) {
  const AppPageResponse r = resolve_app_page(*config, "talvo://localhost/index.html");
  ASSERT_TRUE(r.content_security_policy.has_value());
  const std::string& header = *r.content_security_policy;
  // The policy must allow scripts by hash, with no nonce.
  EXPECT_EQ(header.find("nonce"), std::string::npos);
  const auto d = directives(header);
  // Exactly these five directives are expected, with the script hashes in table order.
  const std::map<std::string, std::string> expected = {
      {"connect-src", std::string(settings::site_origin_setting) + " http://localhost:* http://127.0.0.1:*"},
      {"default-src", "'self'"},
      {"img-src", "'self' data:"},
      {"script-src", "'self' " + std::string(config->assets.script_hashes[0].text) + " " +
                         std::string(config->assets.script_hashes[1].text)},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  EXPECT_EQ(d, expected);
}

// A configured policy without script-src gains one that starts with 'self' and a sha256 hash; with
// no policy configured no header is produced.
TEST_F(AppPage, PolicyAddsSelfWhenTheScriptDirectiveLacksIt) {
  AppConfig bare = build_context(embedded_assets());
  bare.settings.content_policy = ContentPolicy{{"default-src", "'none'"}};
  const AppPageResponse r = resolve_app_page(bare, "talvo://localhost/");
  ASSERT_TRUE(r.content_security_policy.has_value());
  const auto d = directives(*r.content_security_policy);
  EXPECT_EQ(d.at("default-src"), "'none'");
  EXPECT_TRUE(d.at("script-src").starts_with("'self' 'sha256-")) << d.at("script-src");

  bare.settings.content_policy.reset();
  EXPECT_FALSE(resolve_app_page(bare, "talvo://localhost/").content_security_policy.has_value());
}

// An empty table has no launch page to fall back to, so nothing is found.
TEST_F(AppPage, ATableWithoutTheLaunchPageFindsNothing) {
  AppConfig empty = build_context(AssetTable{});
  const AppPageResponse r = resolve_app_page(empty, "talvo://localhost/");
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace talvo::config
