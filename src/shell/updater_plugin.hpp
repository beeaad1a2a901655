// The updater plug-in: the shell's adapter over the updater's own unit
// (src/updater). It sends the manifest and archive requests that unit makes,
// awaiting them on the task runtime, and runs the verification and the
// installation on the blocking pool. Nothing that fails to verify ever
// reaches the disk.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/semver.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "updater/exchange.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"

namespace talvo::shell {

class Updater {
 public:
  // `stop` lets the process's way out end an installation (none: nothing
  // but this updater's own may).
  Updater(updater::UpdaterSettings settings, config::SemVer current, std::filesystem::path bundle,
          std::optional<std::string> executable, std::shared_ptr<updater::InstallOps> ops,
          std::shared_ptr<updater::InstallStop> stop = nullptr);

  // The updater must outlive the tasks below. Each is suspended, holding no
  // thread, while its request is in flight.
  // nullopt: nothing newer.
  Task<Result<std::optional<updater::UpdateOffer>>> check() const;
  // Downloads the whole archive into memory.
  Task<Result<std::string>> download(updater::UpdateOffer offer) const;
  // The download, then the signature check and the installation, which run
  // on the blocking pool.
  Task<Status> download_and_install(updater::UpdateOffer offer) const;

  std::string user_agent() const;
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  updater::UpdaterSettings settings_;
  config::SemVer current_;
  std::filesystem::path bundle_;
  std::optional<std::string> executable_;
  std::shared_ptr<updater::InstallOps> ops_;
  std::shared_ptr<updater::InstallStop> stop_;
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
  // The process ends: an installation under way stops, and the process
  // waits (boundedly) until its staging folder is gone.
  void on_exit() override;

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
  std::shared_ptr<updater::InstallOps> install_ops;

  // How long the way out waits for an installation to clean up: a stopped
  // unpack ends within a data block, and removing even a large staging
  // folder takes a second or two.
  static constexpr std::chrono::seconds exit_wait{10};

 private:
  std::optional<std::filesystem::path> bundle_;
  std::optional<std::string> executable_;
  std::shared_ptr<updater::InstallStop> install_stop_ = std::make_shared<updater::InstallStop>();
};

}  // namespace talvo::shell
