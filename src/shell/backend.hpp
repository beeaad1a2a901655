// What the shell needs of a platform: the event loop, windows with web views,
// the platform menu, message dialogs and the system URL handler. The GTK +
// WebKitGTK backend is the real one; tests use an in-memory fake.
#pragma once
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

namespace talvo::shell {

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the event loop; called once on the main thread during build.
  virtual Status init(const AppHandle& app) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues fn for the main thread and wakes the loop. Thread-safe.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // The shell's one request–reply step: runs fn on the main thread and
  // waits for its answer (at once when called there).
  template <typename F>
  auto call_on_main(F fn) -> decltype(fn()) {
    if (is_main_thread()) return fn();
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto answer = task->get_future();
    post_to_main([task] { (*task)(); });
    return answer.get();
  }

  // Main thread only.
  virtual Result<std::shared_ptr<Window>> build_window(const AppHandle& app, WindowOptions options) = 0;
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual bool show_message_dialog(const MessageDialog& dialog) = 0;
  // Opens the dialog and returns at once; `answered` is called on the main
  // thread, exactly once, when it ends. A backend whose dialogs can stay
  // open beside a usable window overrides this; by default the dialog is
  // shown with the blocking call above.
  virtual void open_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) {
    answered(show_message_dialog(dialog));
  }
  // Installs the application menu; activations of custom items are reported
  // through AppCore's menu-event entry.
  virtual Status install_menu(const MenuBar& bar) = 0;
  virtual MenuOps& menu_ops() = 0;
  // The download folder the user's desktop names, when it names one; the
  // path resolver otherwise uses the home folder's "Downloads". Any thread.
  virtual std::optional<std::filesystem::path> desktop_download_dir() const { return std::nullopt; }

  // Runs the loop until it ends; on_ready is called once on its first turn.
  // Returns the exit code requested.
  virtual int run_loop(std::function<void()> on_ready) = 0;
  // Asks the loop to end with `code`. Thread-safe.
  virtual void request_exit(int code) = 0;
  // The activation token the desktop gave a later launch of the program: the
  // next focus request of a window (Window::set_focus) presents with it, and
  // uses it once; empty withdraws it. Main thread only. A backend whose
  // windows have no use for one ignores it.
  virtual void set_activation_token(std::string token) { (void)token; }
};

// The platform's backend (GTK + WebKitGTK on this build).
std::unique_ptr<Backend> make_default_backend();

// The application's core, shared by every handle.
struct AppCore {
  std::unique_ptr<Backend> backend;
  std::optional<config::AppConfig> config;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<void>> states;
  MenuFactory menu_factory;
  MenuEventHandler menu_handler;
  SetupHook setup_hook;
  bool restart_requested = false;

  // Called by the backend on the main thread when a custom menu item is
  // activated; the handler runs in a later turn of the loop.
  void emit_menu_event(const std::shared_ptr<AppCore>& self, std::string id);
};

template <typename F>
auto AppHandle::run_on_main(F fn) const -> decltype(fn()) {
  return core_->backend->call_on_main(std::move(fn));
}

}  // namespace talvo::shell
