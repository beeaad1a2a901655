// Builds the built-in configuration record in one straight pass, and runs
// that build on its own large-stack thread for start-up.
#include "config/app_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/fatal.hpp"
#include "talvo_settings.hpp"

namespace talvo::config {
namespace {

constexpr std::string_view product_name = "Talvo";
// The version comes from the build (the CMake project version), one place.
constexpr std::string_view version_text = settings::package_version;

// A build whose version text is not a semantic version does not compile.
constexpr bool is_numeric_identifier(std::string_view t) {
  // A lone "0" is accepted, but a longer number with a leading zero is not: "0" passes and "02"
  // fails.
  if (t.empty() || (t.size() > 1 && t[0] == '0')) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}
constexpr bool is_dotted_identifiers(std::string_view t) {
  if (t.empty()) return false;
  size_t start = 0;
  // Running i up to t.size() treats the end like a dot, so the last identifier is checked too. An
  // empty identifier, as in "a..b" or with a leading or trailing dot, fails.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z') ||
                 t[i] == '-')) {
      return false;
    }
  }
  return true;
}
constexpr bool is_semver_text(std::string_view t) {
  // Build metadata after the first '+' is checked and cut off first, then any pre-release after
  // the first '-' in what remains. For "1.2.3-rc.1+build.5" this checks "build.5" and "rc.1" and
  // leaves "1.2.3" as the core.
  const size_t plus = t.find('+');
  if (plus != std::string_view::npos && !is_dotted_identifiers(t.substr(plus + 1))) return false;
  t = t.substr(0, plus);
  const size_t dash = t.find('-');
  if (dash != std::string_view::npos && !is_dotted_identifiers(t.substr(dash + 1))) return false;
  t = t.substr(0, dash);
  const size_t a = t.find('.');
  if (a == std::string_view::npos) return false;
  const size_t b = t.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return is_numeric_identifier(t.substr(0, a)) && is_numeric_identifier(t.substr(a + 1, b - a - 1)) &&
         is_numeric_identifier(t.substr(b + 1));
}
static_assert(is_semver_text(version_text), "the package version must be a semantic version (major.minor.patch)");
static_assert(is_semver_text("1.2.3-rc.1+build.5") && !is_semver_text("1.02.3") && !is_semver_text("1.2"));
constexpr std::string_view package_name = "talvo-desktop";
constexpr std::string_view description = "The Talvo web site in a native desktop window.";

std::string_view without_trailing_slash(std::string_view origin) {
  // Only one trailing slash is removed.
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

}  // namespace

AppConfig build_context(AssetTable assets) {
  AppConfig config;
  AppSettings& s = config.settings;
  s.product_name = std::string(product_name);
  s.version = std::string(version_text);
  s.identifier = std::string(settings::identifier);

  ContentPolicy policy;
  // connect-src lists the site origin without its trailing slash, plus any port on the two
  // loopback hosts.
  policy.emplace("connect-src",
                 std::string(without_trailing_slash(settings::site_origin_setting)) +
                     " http://localhost:* http://127.0.0.1:*");
  policy.emplace("default-src", "'self'");
  policy.emplace("img-src", "'self' data:");
  policy.emplace("script-src", "'self'");
  policy.emplace("style-src", "'self' 'unsafe-inline'");
  s.content_policy = std::move(policy);

  s.frontend_location = "../web";
  s.icon_paths = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  s.packaging_values = PackagingValues{};

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({std::string(settings::updater_endpoint)});
  updater["pubkey"] = std::string(settings::updater_pubkey);
  updater["windows"] = nlohmann::json::object({{"installMode", "passive"}});
  s.plugin_settings.emplace("updater", std::move(updater));

  // AssetTable holds spans, so this copy points at the same built-in data rather than duplicating
  // it.
  config.assets = assets;

  config.package_info.name = std::string(product_name);
  auto version = SemVer::parse(version_text);
  // "1.0.1" always parses; a broken build of it stops start-up with the
  // parser's own description.
  if (!version) fatal(version.error().message);
  config.package_info.version = std::move(*version);
  config.package_info.description = description;
  config.package_info.package_name = package_name;

  config.manifests = build_manifests();
  config.grants = CommandGrants{};

  // The icon points at the built-in pixel array, which for a 32 by 32 icon is 32*32*4 = 4096
  // bytes.
  config.window_icon = Icon{window_icon_rgba, window_icon_size, window_icon_size};
  return config;
}

AppConfig context_thread_body(AssetTable assets) { return build_context(assets); }

namespace {

// Carries the input to the thread and its output back to build_config_on_thread. It lives on the
// caller's stack and stays valid because the caller joins the thread before returning.
struct ThreadJob {
  AssetTable assets;
  std::optional<AppConfig> result;
};

void* run_config_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Linux keeps at most 15 bytes of a thread name (16 with the terminator).
  char name[16] = {};
  // context_thread_name has 32 characters, so only its first 15 are copied; the zero-filled array
  // supplies the terminator.
  const size_t n = std::min(context_thread_name.size(), sizeof name - 1);
  std::memcpy(name, context_thread_name.data(), n);
  pthread_setname_np(pthread_self(), name);
  job->result.emplace(context_thread_body(job->assets));
  return nullptr;
}

}  // namespace

AppConfig build_config_on_thread(AssetTable assets) {
  ThreadJob job{assets, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_t thread;
  // Because of &&, pthread_create runs only after the stack size has been accepted.
  const bool started = pthread_attr_setstacksize(&attr, context_thread_stack_size) == 0 &&
                       pthread_create(&thread, &attr, run_config_thread, &job) == 0;
  // The attribute object is no longer needed once creation has been tried, so it is destroyed on
  // both paths before the failure check.
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // The join returns only after run_config_thread has finished, and by then result holds the built
  // record.
  return std::move(*job.result);
}

}  // namespace talvo::config
