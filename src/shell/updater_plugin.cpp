// The updater plug-in and the updater it prepares: its settings, the manifest
// request, the download into memory, and the chain verify-then-install. The
// requests are awaited (no thread waits on them); the verification and the
// installation, which work the disk, run on the blocking pool.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/http_client.hpp"
#include "shell/http_task.hpp"
#include "shell/updater_plugin.hpp"
#include "shell/updater_signature.hpp"

namespace talvo::shell {

namespace fs = std::filesystem;

Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& value) {
  if (!value.is_object()) return Error{"the updater settings are not an object"};
  UpdaterSettings out;
  auto eps = value.find("endpoints");
  if (eps == value.end() || !eps->is_array() || eps->empty()) return Error{"the updater has no endpoint"};
  for (const auto& e : *eps) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Error{"an updater endpoint is not a text"};
    out.endpoints.push_back(e.get<std::string>());
  }
  auto key = value.find("pubkey");
  if (key == value.end() || !key->is_string()) return Error{"the updater has no public key"};
  out.pubkey = key->get<std::string>();
  if (auto k = decode_minisign_public_key(out.pubkey); !k)
    return Error{"the updater's public key: " + k.error().message};
  return out;
}

Updater::Updater(UpdaterSettings settings, config::SemVer current, fs::path bundle,
                 std::optional<std::string> executable, std::shared_ptr<InstallOps> ops)
    : settings_(std::move(settings)),
      current_(std::move(current)),
      bundle_(std::move(bundle)),
      executable_(std::move(executable)),
      ops_(std::move(ops)) {}

std::string Updater::user_agent() const { return "talvo-updater/" + current_.to_string(); }

Task<Result<std::optional<UpdateOffer>>> Updater::check() const {
  const auto keys = updater_platform_keys();
  Error last{"the updater has no endpoint"};
  // Endpoints are tried in order; the first that answers decides.
  for (const auto& endpoint : settings_.endpoints) {
    std::string url = replace_endpoint_markers(endpoint, current_);
    if (Status st = check_update_transport(url); !st) {
      last = st.error();
      continue;
    }
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", "application/json"}};
    net::HttpOptions opts;
    opts.total_timeout = manifest_timeout;
    opts.user_agent = user_agent();
    opts.body_only_on_success = true;
    opts.max_body = 1024 * 1024;  // a manifest is a few hundred bytes
    // A named local awaited by name (see the GCC 12 note in runtime.hpp).
    HttpExchange exchange(std::move(req), std::move(opts));
    auto res = co_await exchange;
    if (!res) {
      last = Error{"the update endpoint could not be reached: " + res.error().message};
      continue;
    }
    if (res->status == 204) co_return std::optional<UpdateOffer>{};
    if (res->status < 200 || res->status > 299) {
      last = Error{"the update endpoint answered with status " + std::to_string(res->status)};
      continue;
    }
    if (!res->body_complete) {
      last = Error{"the update manifest could not be read to its end"};
      continue;
    }
    co_return parse_manifest(res->body, current_, keys);
  }
  co_return last;
}

Task<Result<std::string>> Updater::download(UpdateOffer offer) const {
  if (Status st = check_update_transport(offer.url); !st) co_return st.error();
  net::HttpRequest req;
  req.url = offer.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  net::HttpOptions opts;
  opts.total_timeout = download_timeout;
  opts.user_agent = user_agent();
  opts.body_only_on_success = true;
  HttpExchange exchange(std::move(req), std::move(opts));
  auto res = co_await exchange;
  if (!res) co_return Error{"the download failed: " + res.error().message};
  if (res->status < 200 || res->status > 299)
    co_return Error{"Download request failed with status: " + std::to_string(res->status)};
  if (!res->body_complete) co_return Error{"the download broke off"};
  co_return std::move(res->body);
}

Task<Status> Updater::download_and_install(UpdateOffer offer) const {
  auto fetch = download(offer);
  auto body = co_await std::move(fetch);
  if (!body) co_return body.error();
  auto install = [this, archive = std::move(*body), signature = std::move(offer.signature)]() -> Status {
    // Nothing touches the disk before the signature holds.
    if (Status st = verify_update_signature(archive, settings_.pubkey, signature); !st)
      return Error{"the update's signature does not verify: " + st.error().message};
    return Installer(ops_).install(archive, bundle_, executable_);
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
  auto settings = parse_updater_settings(it->second);
  if (!settings) return settings.error();
  if (!bundle_) return Error{"the installed application folder is not known"};
  // A program run from a build tree, or copied on its own into a shared
  // folder such as ~/bin, has no folder of its own to replace: refused here,
  // before anything is asked for, downloaded or written.
  auto mark = read_app_folder_marker(*bundle_);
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
  return std::shared_ptr<const Updater>(
      std::make_shared<Updater>(std::move(*settings), cfg.package_info.version, *bundle_, executable_, install_ops));
}

void UpdaterPlugin::restart(const AppHandle& app) const {
  if (restart_hook) {
    restart_hook(app);
    return;
  }
  app.restart();
}

}  // namespace talvo::shell
