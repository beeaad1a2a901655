// The window shell's application: the builder with its plug-ins and typed
// state registry, the cloneable application handle that every thread uses to
// reach state, windows, plug-ins and the main thread, and the running app.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/fatal.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

namespace talvo::shell {

class AppHandle;
class Backend;
struct AppCore;

// A plug-in: set up in registration order while the application is built.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Status setup(const AppHandle& app);
  // Called on the main thread after the event loop ended, before a restart
  // or exit: release what another process must be able to take over.
  virtual void on_exit() {}
};

enum class DialogKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  // OK/Cancel with these labels (accept, decline); unset: a single OK button
  // with the platform's own label.
  std::optional<std::pair<std::string, std::string>> ok_cancel_labels;
};

using MenuFactory = std::function<Result<MenuBar>(const AppHandle&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& id)>;
using SetupHook = std::function<Status(const AppHandle&)>;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle clone() const { return *this; }

  // Typed state: fatal when the type was never registered.
  template <typename T>
  const T& state() const {
    return *static_cast<const T*>(state_ptr(std::type_index(typeid(T)), typeid(T).name()));
  }
  // A registered plug-in by type; null when none of that type is registered.
  template <typename P>
  P* plugin() const {
    for (Plugin* p : plugins())
      if (auto* q = dynamic_cast<P*>(p)) return q;
    return nullptr;
  }

  std::shared_ptr<Window> window(std::string_view label) const;
  Result<std::shared_ptr<Window>> build_window(WindowOptions options) const;

  bool on_main_thread() const;
  // Fire-and-forget: queued for the main thread (runs at once when called there).
  void post(std::function<void()> fn) const;
  // Request–reply: runs fn on the main thread and waits for its answer
  // (Backend::call_on_main; defined in backend.hpp beside it).
  template <typename F>
  auto run_on_main(F fn) const -> decltype(fn());

  // Path resolver.
  // The desktop's download folder, else home + "Downloads"; an error when
  // no home folder is known.
  Result<std::filesystem::path> download_dir() const;
  Result<std::filesystem::path> config_dir() const;  // per-user, named after the identifier

  // Opener: the system's default handler for the URL's scheme.
  Status open_url(const std::string& url) const;
  // Message dialog, shown on the main thread; blocks the caller until answered.
  // True only for OK (or the custom accept button).
  bool show_dialog(const MessageDialog& dialog) const;

  const config::AppConfig& config() const;
  MenuOps& menu_ops() const;

  // Ends the event loop; the process exits with `code`.
  void exit(int code) const;
  // Ends the event loop, then starts the program anew with this process's
  // arguments and exits 0. Never returns.
  [[noreturn]] void restart() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  const void* state_ptr(std::type_index type, const char* name) const;
  std::vector<Plugin*> plugins() const;
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the main thread until the application exits;
  // never returns (exit status as the loop ended, or a restart).
  [[noreturn]] void run();

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  // A builder with the shell's defaults over the given backend.
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;

  // Registers a plug-in (set up in registration order while building).
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Registers a state value; a second state of the same type is fatal.
  template <typename T>
  Builder& manage(T value) {
    return manage_ptr(std::make_shared<T>(std::move(value)));
  }
  // For states that cannot move (they hold locks): registered by pointer.
  template <typename T>
  Builder& manage_ptr(std::shared_ptr<T> p) {
    manage_erased(std::type_index(typeid(T)), std::shared_ptr<void>(p, p.get()));
    return *this;
  }
  Builder& menu(MenuFactory factory);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& setup(SetupHook hook);

  // Creates the event loop, sets up the shell's own parts, calls the menu
  // factory, then sets up the plug-ins in order.
  Result<App> build(config::AppConfig config);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<AppCore> core_;
};

}  // namespace talvo::shell
