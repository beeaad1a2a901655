// The built-in configuration record: package identity and version, content
// policy, updater settings, the launch-page asset table, the window icon,
// and the permission manifests with their (empty) command grants. Made once
// at start-up by build_context and read-only afterwards.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "config/assets.hpp"
#include "config/permissions.hpp"
#include "config/semver.hpp"

namespace talvo::config {

using ContentPolicy = std::unordered_map<std::string, std::string>;
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

// Packaging values carried without names; nothing at run time reads them.
struct PackagingValues {
  std::string_view a = "1", b = "10.13", c = "15.0";
  uint32_t d = 24;
  std::pair<uint32_t, uint32_t> e{660, 400}, f{180, 170}, g{480, 170};
  bool switches[5] = {true, true, true, true, true};
};

struct AppSettings {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<ContentPolicy> content_policy;
  std::string frontend_location;
  std::vector<std::string> icon_paths;
  PackagingValues packaging_values;
  PluginSettings plugin_settings;
};

struct Icon {
  const uint8_t* rgba = nullptr;  // width * height * 4 bytes, rows from the top
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppConfig {
  AppSettings settings;
  AssetTable assets;
  Icon window_icon;
  PackageInfo package_info;
  std::map<std::string, PermissionManifest> manifests;
  CommandGrants grants;
};

inline constexpr std::string_view context_thread_name = "talvo configuration build thread";  // 32 characters
inline constexpr size_t context_thread_stack_size = 8 * 1024 * 1024;

// The window icon's pixels, drawn at build time by tools/icon_gen.
inline constexpr uint32_t window_icon_size = 32;
extern const uint8_t window_icon_rgba[window_icon_size * window_icon_size * 4];

AppConfig build_context(AssetTable assets);
AppConfig context_thread_body(AssetTable assets);

// Runs context_thread_body on a thread of its own with an 8 MiB stack and
// joins it at once. The thread is named with the first 15 bytes of
// context_thread_name (the most a Linux thread name holds). A thread that
// cannot be created is fatal.
AppConfig build_config_on_thread(AssetTable assets);

}  // namespace talvo::config
