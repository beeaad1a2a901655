#include "shell/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/restart.hpp"

namespace talvo::shell {

Status Plugin::setup(const AppHandle&) { return {}; }

void AppCore::emit_menu_event(const std::shared_ptr<AppCore>& self, std::string id) {
  // The handler runs in a later turn of the loop, never inside the toolkit's
  // own activation callback.
  backend->post_to_main([self, id = std::move(id)] {
    if (self->menu_handler) self->menu_handler(AppHandle(self), id);
  });
}

const void* AppHandle::state_ptr(std::type_index type, const char* name) const {
  std::lock_guard lk(core_->state_mu);
  auto it = core_->states.find(type);
  if (it == core_->states.end()) talvo::fatal("state not managed", name);
  return it->second.get();
}

std::vector<Plugin*> AppHandle::plugins() const {
  std::vector<Plugin*> out;
  for (auto& p : core_->plugins) out.push_back(p.get());
  return out;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  return run_on_main([&] { return core_->backend->find_window(label); });
}

Result<std::shared_ptr<Window>> AppHandle::build_window(WindowOptions options) const {
  return run_on_main([&]() -> Result<std::shared_ptr<Window>> {
    return core_->backend->build_window(*this, std::move(options));
  });
}

bool AppHandle::on_main_thread() const { return core_->backend->is_main_thread(); }

void AppHandle::post(std::function<void()> fn) const {
  if (on_main_thread()) {
    fn();
    return;
  }
  core_->backend->post_to_main(std::move(fn));
}

namespace {
std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}
}  // namespace

Result<std::filesystem::path> AppHandle::download_dir() const {
  auto home = home_dir();
  if (!home) return Error{"the home folder could not be found"};
  if (auto desktop = core_->backend->desktop_download_dir()) return *desktop;
  return *home / "Downloads";
}

Result<std::filesystem::path> AppHandle::config_dir() const {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') {
    base = x;
  } else if (auto home = home_dir()) {
    base = *home / ".config";
  } else {
    return Error{"the home folder could not be found"};
  }
  // The identifier names one folder under the base; anything that would
  // name the base itself or reach outside it is refused.
  const std::string& id = config().settings.identifier;
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos)
    return Error{"the identifier cannot name a configuration folder"};
  return base / id;
}

Status AppHandle::open_url(const std::string& url) const {
  return run_on_main([&] { return core_->backend->open_url(url); });
}

bool AppHandle::show_dialog(const MessageDialog& dialog) const {
  if (on_main_thread()) return core_->backend->show_message_dialog(dialog);
  // Only this thread waits for the answer: the main thread opens the dialog
  // and goes back to its loop, so the windows and their menus stay usable
  // and further dialogs can open beside this one.
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  // The backend outlives this call, which holds a handle until the answer
  // comes; the posted job keeps no handle, so the application is never
  // released on the main thread from here.
  Backend* backend = core_->backend.get();
  post([backend, dialog, answer] {
    backend->open_message_dialog(dialog, [answer](bool ok) { answer->set_value(ok); });
  });
  return answered.get();
}

const config::AppConfig& AppHandle::config() const {
  if (!core_->config) talvo::fatal("the configuration is not built yet");
  return *core_->config;
}

MenuOps& AppHandle::menu_ops() const { return core_->backend->menu_ops(); }

void AppHandle::exit(int code) const { core_->backend->request_exit(code); }

namespace {
// The end of every process that got as far as its event loop: the plug-ins
// release what a next process takes over, then the process is replaced or
// ends. Other threads (workers, blocking jobs, the toolkit's own) may still
// be running, so no static destructors and exit handlers run under them:
// only the standard streams are flushed.
[[noreturn]] void finish_process(const std::shared_ptr<AppCore>& core, int code) {
  for (auto& p : core->plugins) p->on_exit();
  if (core->restart_requested) restart_process();
  std::fflush(nullptr);
  std::_Exit(code);
}
}  // namespace

void AppHandle::restart() const {
  core_->restart_requested = true;
  if (on_main_thread()) {
    // Called from inside the loop (a menu command, a dialog's answer): this
    // call cannot return to the loop, so it ends the process itself, as the
    // end of the loop would.
    finish_process(core_, 0);
  }
  core_->backend->request_exit(0);
  // The main thread ends the loop, starts the new process and exits; a
  // worker that asked waits here until the process is gone.
  for (;;) ::pause();
}

void App::run() {
  auto core = core_;
  int code = core->backend->run_loop([core] {
    if (core->setup_hook) {
      Status st = core->setup_hook(AppHandle(core));
      if (!st) talvo::fatal("Failed to setup app", st.error().message);
    }
  });
  finish_process(core, code);
}

Builder::Builder(std::unique_ptr<Backend> backend) : core_(std::make_shared<AppCore>()) {
  core_->backend = std::move(backend);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // A later plug-in of the same name replaces the earlier one.
  for (auto& p : core_->plugins) {
    if (p->name() == plugin->name()) {
      p = std::move(plugin);
      return *this;
    }
  }
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lk(core_->state_mu);
  if (!core_->states.emplace(type, std::move(value)).second)
    talvo::fatal("state managed twice", type.name());
}

Builder& Builder::menu(MenuFactory factory) {
  core_->menu_factory = std::move(factory);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  core_->menu_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

Result<App> Builder::build(config::AppConfig config) {
  core_->config.emplace(std::move(config));
  AppHandle handle(core_);
  if (Status st = core_->backend->init(handle); !st) return st.error();
  if (core_->menu_factory) {
    Result<MenuBar> bar = core_->menu_factory(handle);
    if (!bar) return bar.error();
    if (Status st = core_->backend->install_menu(*bar); !st) return st.error();
  }
  for (auto& p : core_->plugins) {
    if (Status st = p->setup(handle); !st)
      return Error{std::string(p->name()) + ": " + st.error().message};
  }
  return App(core_);
}

}  // namespace talvo::shell
