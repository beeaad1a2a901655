// The built-in configuration record: identity and version, the content
// policy, the updater's settings as the plug-in reads them, the window icon
// and the large-stack thread that builds it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/app_config.hpp"
#include "talvo_settings.hpp"

namespace talvo::config {
namespace {

// The record is built once for the whole suite and shared through a raw static pointer that the
// tests only read.
class ConfigRecord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { record = new AppConfig(build_context(embedded_assets())); }
  static void TearDownTestSuite() { delete record; }
  static AppConfig* record;
};
AppConfig* ConfigRecord::record = nullptr;

TEST_F(ConfigRecord, CarriesIdentityAndLocations) {
  const AppSettings& s = record->settings;
  EXPECT_EQ(s.product_name, "Talvo");
  EXPECT_EQ(s.version, "1.0.1");
  EXPECT_EQ(s.identifier, settings::identifier);
  EXPECT_TRUE(s.identifier.ends_with(".desktop"));
  EXPECT_EQ(s.frontend_location, "../web");
  EXPECT_EQ(s.icon_paths, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.ico"}));
}

TEST_F(ConfigRecord, ContentPolicyHasTheFiveDirectives) {
  ASSERT_TRUE(record->settings.content_policy.has_value());
  const ContentPolicy& p = *record->settings.content_policy;
  // The origin is joined to the next connect-src source with a space, so the expected text depends
  // on it having no trailing slash.
  std::string origin(settings::site_origin_setting);
  ASSERT_FALSE(origin.ends_with("/"));
  // The whole policy is compared with ==, so an extra or missing directive fails as well as a
  // changed value.
  const ContentPolicy expected = {
      {"connect-src", origin + " http://localhost:* http://127.0.0.1:*"},
      {"default-src", "'self'"},
      {"img-src", "'self' data:"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  EXPECT_EQ(p, expected);
}

TEST_F(ConfigRecord, UpdaterSettingsWriteWithSortedKeysAndOneEndpoint) {
  const PluginSettings& plugins = record->settings.plugin_settings;
  ASSERT_EQ(plugins.size(), 1u);
  const nlohmann::json& updater = plugins.at("updater");
  // The settings values go through nlohmann::json so their quoting and escaping match the record's
  // dump. Keys come out sorted because nlohmann::json stores objects in a std::map.
  const std::string expected = "{\"endpoints\":[" + nlohmann::json(std::string(settings::updater_endpoint)).dump() +
                               "],\"pubkey\":" + nlohmann::json(std::string(settings::updater_pubkey)).dump() +
                               ",\"windows\":{\"installMode\":\"passive\"}}";
  EXPECT_EQ(updater.dump(), expected);
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u) << "base64 of a two-line minisign key file";
  EXPECT_TRUE(std::string(settings::updater_endpoint).ends_with("/downloads/desktop/latest.json"));
}

// The package version is the version text parsed, so to_string must give back exactly "1.0.1".
TEST_F(ConfigRecord, PackageVersionIsTheParsedVersionText) {
  const PackageInfo& p = record->package_info;
  EXPECT_EQ(p.name, "Talvo");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 1u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.version.to_string(), *record->settings.version);
  EXPECT_TRUE(p.authors.empty());
  EXPECT_FALSE(p.description.empty());
  EXPECT_EQ(p.description.find('\n'), std::string_view::npos) << "one line";
  EXPECT_EQ(p.package_name, "talvo-desktop");
}

// The 15 manifests match the permissions catalogue. All four grant maps are empty, so every
// command check refuses.
TEST_F(ConfigRecord, HoldsManifestsAndNoGrants) {
  EXPECT_EQ(record->manifests.size(), 15u);
  EXPECT_TRUE(record->grants.allowed_commands.empty());
  EXPECT_TRUE(record->grants.denied_commands.empty());
  EXPECT_TRUE(record->grants.command_scopes.empty());
  EXPECT_TRUE(record->grants.global_scopes.empty());
  EXPECT_EQ(record->assets.entries.size(), 4u);
}

// The defaulted == lets EXPECT_EQ compare whole pixels.
struct Pixel {
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

// The pixels are row-major with 4 bytes each, so (21,17) in a 32-wide icon starts at byte
// (17*32+21)*4 = 2260. The cast to size_t comes before the multiply so the product is not computed
// in 32 bits.
Pixel pixel_at(const Icon& icon, uint32_t x, uint32_t y) {
  const uint8_t* p = icon.rgba + (static_cast<size_t>(y) * icon.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(ConfigRecord, WindowIconIsTheOpaqueMarkOnTheBackground) {
  const Icon& icon = record->window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_NE(icon.rgba, nullptr);
  const Pixel background{0x0a, 0x0b, 0x0f, 255};
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(pixel_at(icon, x, y), background) << "corner " << x << "," << y;
  }
  std::set<uint32_t> colours;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const Pixel p = pixel_at(icon, x, y);
      ASSERT_EQ(p.a, 255) << "every pixel opaque";
      // Packs the pixel as 0xRRGGBB without alpha, so 0xd4b252 means r=0xd4, g=0xb2, b=0x52.
      colours.insert(uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b);
    }
  }
  EXPECT_TRUE(colours.contains(0xd4b252)) << "full-strength gold in the ring";
  EXPECT_TRUE(colours.contains(0xffeb9d)) << "the lighter dot";
  EXPECT_GT(colours.size(), 8u) << "edges are anti-aliased";
  // The ring is open towards its lower right: the ring's radius along the
  // lower-right diagonal, just off the stroke, shows background.
  EXPECT_EQ(pixel_at(icon, 21, 17), background);
  EXPECT_EQ(pixel_at(icon, 17, 21), background);
  EXPECT_EQ(pixel_at(icon, 5, 13), (Pixel{0xd4, 0xb2, 0x52, 255})) << "left side of the ring";
}

// Building through the large-stack thread and calling its body directly must give the same record.
TEST(ConfigThread, BuildsTheSameRecordOnItsOwnThread) {
  const AppConfig a = build_config_on_thread(embedded_assets());
  const AppConfig b = context_thread_body(embedded_assets());
  EXPECT_EQ(a.settings.identifier, b.settings.identifier);
  EXPECT_EQ(a.settings.content_policy, b.settings.content_policy);
  EXPECT_EQ(a.package_info.version, b.package_info.version);
  EXPECT_EQ(a.manifests.size(), b.manifests.size());
  // Equal pointers show both records refer to the same embedded data.
  EXPECT_EQ(a.window_icon.rgba, b.window_icon.rgba) << "pixels referred to, not copied";
  EXPECT_EQ(a.assets.entries.data(), b.assets.entries.data());
  // The stack is 8 MiB, that is 8388608 bytes.
  EXPECT_EQ(context_thread_name.size(), 32u);
  EXPECT_EQ(context_thread_stack_size, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace talvo::config
