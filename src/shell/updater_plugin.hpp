// The updater plug-in: asks the update endpoint for the manifest, decides
// whether it offers a newer version for this build, downloads the archive,
// verifies its signature and has it installed. Nothing that fails to verify
// ever reaches the disk.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "config/semver.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "shell/updater_install.hpp"
#include "shell/updater_manifest.hpp"

namespace talvo::shell {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
};

// Reads the plug-in's settings object ({"endpoints": [...], "pubkey": "..."}).
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& value);

inline constexpr std::chrono::seconds manifest_timeout{30};
inline constexpr std::chrono::minutes download_timeout{60};

class Updater {
 public:
  Updater(UpdaterSettings settings, config::SemVer current, std::filesystem::path bundle,
          std::optional<std::string> executable, std::shared_ptr<InstallOps> ops);

  // The updater must outlive the tasks below. Each is suspended, holding no
  // thread, while its request is in flight.
  // nullopt: nothing newer.
  Task<Result<std::optional<UpdateOffer>>> check() const;
  // Downloads the whole archive into memory.
  Task<Result<std::string>> download(UpdateOffer offer) const;
  // The download, then the signature check and the installation, which run
  // on the blocking pool.
  Task<Status> download_and_install(UpdateOffer offer) const;

  std::string user_agent() const;
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  UpdaterSettings settings_;
  config::SemVer current_;
  std::filesystem::path bundle_;
  std::optional<std::string> executable_;
  std::shared_ptr<InstallOps> ops_;
};

// The plug-in registered as "updater". Settings come from the configuration
// record's plug-in settings under "updater"; the running version from its
// package information.
class UpdaterPlugin : public Plugin {
 public:
  // The bundle is the folder of this process's executable, links resolved
  // now. Updates are offered only when that folder carries the application
  // folder's marker for this program's identifier.
  UpdaterPlugin();
  // For tests and the end-to-end build: a given bundle folder and program name.
  UpdaterPlugin(std::filesystem::path bundle, std::optional<std::string> executable);

  std::string_view name() const override { return "updater"; }

  // Prepares an updater for this application; an error when the settings
  // are missing or unusable, or the bundle is unknown or not an application
  // folder of this program (the reason also goes to stderr, since the user
  // sees at most a generic notice).
  Result<std::shared_ptr<const Updater>> updater(const AppHandle& app) const;

  // Restarts the application after an installation (AppHandle::restart
  // unless replaced; tests replace it). Set before the application runs.
  void restart(const AppHandle& app) const;
  std::function<void(const AppHandle&)> restart_hook;
  // Filesystem operations for installations (default: the real ones).
  std::shared_ptr<InstallOps> install_ops;

 private:
  std::optional<std::filesystem::path> bundle_;
  std::optional<std::string> executable_;
};

}  // namespace talvo::shell
