// The updater plug-in and the updater it prepares: the updater unit's
// requests sent and awaited (no thread waits on them), then the chain
// verify-then-install, which works the disk, on the blocking pool.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/http_task.hpp"
#include "shell/updater_plugin.hpp"
#include "updater/signature.hpp"

namespace talvo::shell {

namespace fs = std::filesystem;

Updater::Updater(updater::UpdaterSettings settings, config::SemVer current, fs::path bundle,
                 std::optional<std::string> executable, std::shared_ptr<updater::InstallOps> ops,
                 std::shared_ptr<updater::InstallStop> stop)
    : settings_(std::move(settings)),
      current_(std::move(current)),
      bundle_(std::move(bundle)),
      executable_(std::move(executable)),
      ops_(std::move(ops)),
      stop_(std::move(stop)) {}

std::string Updater::user_agent() const { return updater::updater_user_agent(current_); }

Task<Result<std::optional<updater::UpdateOffer>>> Updater::check() const {
  const auto keys = updater::updater_platform_keys();
  Error last{"the updater has no endpoint"};
  // Endpoints are tried in order; the first that answers decides.
  for (const auto& endpoint : settings_.endpoints) {
    auto prepared = updater::manifest_request(endpoint, current_);
    if (!prepared) {
      last = prepared.error();
      continue;
    }
    // A named local awaited by name (see the GCC 12 note in runtime.hpp).
    HttpExchange exchange(std::move(prepared->request), std::move(prepared->options));
    auto response = co_await exchange;
    auto answer = updater::read_manifest_answer(response, current_, keys);
    if (answer.final) co_return std::move(answer.outcome);
    last = answer.outcome.error();
  }
  co_return last;
}

Task<Result<std::string>> Updater::download(updater::UpdateOffer offer) const {
  auto prepared = updater::download_request(offer.url, current_);
  if (!prepared) co_return prepared.error();
  HttpExchange exchange(std::move(prepared->request), std::move(prepared->options));
  auto response = co_await exchange;
  co_return updater::read_download_answer(std::move(response));
}

Task<Status> Updater::download_and_install(updater::UpdateOffer offer) const {
  auto fetch = download(offer);
  auto body = co_await std::move(fetch);
  if (!body) co_return body.error();
  auto install = [this, archive = std::move(*body), signature = std::move(offer.signature)]() -> Status {
    // Nothing touches the disk before the signature holds.
    if (Status st = updater::verify_update_signature(archive, settings_.pubkey, signature); !st)
      return Error{"the update's signature does not verify: " + st.error().message};
    return updater::Installer(ops_, stop_).install(archive, bundle_, executable_, signature);
  };
  co_return co_await Runtime::shared().spawn_blocking(std::move(install));
}

// ---- Plug-in ---------------------------------------------------------------

UpdaterPlugin::UpdaterPlugin() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute() && exe.has_filename()) {
    bundle_ = exe.parent_path();
    executable_ = exe.filename().string();
  }
}

UpdaterPlugin::UpdaterPlugin(fs::path bundle, std::optional<std::string> executable)
    : bundle_(std::move(bundle)), executable_(std::move(executable)) {}

Result<std::shared_ptr<const Updater>> UpdaterPlugin::updater(const AppHandle& app) const {
  const config::AppConfig& cfg = app.config();
  auto it = cfg.settings.plugin_settings.find("updater");
  if (it == cfg.settings.plugin_settings.end()) return Error{"the updater has no settings"};
  auto settings = updater::parse_updater_settings(it->second);
  if (!settings) return settings.error();
  if (!bundle_) return Error{"the installed application folder is not known"};
  // A program run from a build tree, or copied on its own into a shared
  // folder such as ~/bin, has no folder of its own to replace: refused here,
  // before anything is asked for, downloaded or written.
  auto mark = updater::read_app_folder_marker(*bundle_);
  Status own = mark ? Status{} : Status{mark.error()};
  if (mark && mark->identifier != cfg.settings.identifier)
    own = Error{"the folder " + bundle_->string() + " is the application folder of " + mark->identifier + ", not of " +
                cfg.settings.identifier};
  if (!own) {
    // The user sees at most a generic notice; the reason is for whoever looks.
    std::fprintf(stderr, "talvo: update refused, the program does not run from its installed application folder: %s\n",
                 own.error().message.c_str());
    return own.error();
  }
  return std::shared_ptr<const Updater>(std::make_shared<Updater>(std::move(*settings), cfg.package_info.version,
                                                                  *bundle_, executable_, install_ops, install_stop_));
}

void UpdaterPlugin::on_exit() {
  if (!install_stop_->stop_and_wait(exit_wait))
    std::fprintf(stderr, "talvo: an update was still being installed when the program ended\n");
}

void UpdaterPlugin::restart(const AppHandle& app) const {
  if (restart_hook) {
    restart_hook(app);
    return;
  }
  app.restart();
}

}  // namespace talvo::shell
