// The GTK 3 + WebKitGTK backend's internals, shared by its source files: the
// event loop with its main-thread queue, the window registry, the one web
// context, and the pieces each role file provides (menu, dialogs, scheme,
// command channel, platform workarounds). Nothing outside src/shell/gtk
// includes this header.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/backend.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace talvo::shell::gtk {

class GtkShellWindow;

// Work queued for the main thread from any thread. Each queued function runs
// in its own turn of the loop, in the order queued; while one runs, the next
// is already scheduled, so a nested loop (a modal dialog) keeps serving the
// queue.
class MainQueue {
 public:
  void push(std::function<void()> fn);

 private:
  static gboolean dispatch(gpointer self);
  void schedule_locked();
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

// Made on the main thread (make_default_backend): that thread is the one
// the event loop and every widget belong to.
class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Status init(const AppHandle& app) override;
  bool is_main_thread() const override;
  void post_to_main(std::function<void()> fn) override;

  Result<std::shared_ptr<Window>> build_window(const AppHandle& app, WindowOptions options) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  Status open_url(const std::string& url) override;
  bool show_message_dialog(const MessageDialog& dialog) override;
  void open_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) override;
  Status install_menu(const MenuBar& bar) override;
  MenuOps& menu_ops() override;
  // gtk_download.cpp.
  std::optional<std::filesystem::path> desktop_download_dir() const override;

  int run_loop(std::function<void()> on_ready) override;
  void request_exit(int code) override;
  void set_activation_token(std::string token) override;

  // Main thread only, from here on.
  // The activation token a focus request presents with, given up to it (the
  // desktop accepts each token once); empty when there is none.
  std::string take_activation_token() { return std::exchange(activation_token_, {}); }
  // The application's one web context, with the app scheme registered.
  WebKitWebContext* web_context(const AppHandle& app);
  // The window the user works in: the active one, else the primary one,
  // else any.
  std::shared_ptr<GtkShellWindow> focused_window() const;
  // The window the application marked primary, while it is open.
  std::shared_ptr<GtkShellWindow> primary_window() const;
  std::vector<std::shared_ptr<GtkShellWindow>> windows() const;
  // What a message dialog stays above: the main window, while it is open.
  GtkWindow* dialog_parent() const;
  void window_destroyed(const std::string& label);
  // The application's core, for menu events; null once the app is gone.
  std::shared_ptr<AppCore> core() const { return core_.lock(); }

 private:
  // SIGTERM, SIGINT, SIGHUP: the program ends as when its last window closes.
  static gboolean on_end_signal(gpointer self);

  const std::thread::id main_thread_;
  std::weak_ptr<AppCore> core_;
  MainQueue queue_;
  MenuOps menu_ops_;
  std::optional<MenuBar> menu_;
  GObjectPtr<WebKitWebContext> context_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  GMainLoopPtr loop_;
  std::vector<SourceHandle> end_signals_;
  SignalConnection download_started_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  std::string activation_token_;
};

// gtk_menu.cpp: the menu bar widget for `bar`, with the accelerators of its
// items added to `accel`. Predefined items act on the backend's windows.
GtkWidget* build_menu_bar(GtkBackend& backend, const MenuBar& bar, GtkAccelGroup* accel);
// The GDK key value for an accelerator's key text ("R", "0", "=", "[", …); 0
// when there is none.
guint accelerator_keyval(std::string_view key);

// gtk_dialog.cpp: message dialogs above `parent` (null: none) that leave it
// usable, answered through `answered` or, on the main thread's own request,
// in a nested loop; and the modal About panel.
void open_message_dialog(GtkWindow* parent, const MessageDialog& dialog, std::function<void(bool)> answered);
bool run_message_dialog(GtkWindow* parent, const MessageDialog& dialog);
void run_about_dialog(GtkWindow* parent, const AboutInfo& about);

// webkit_scheme.cpp: serves app pages from the configuration's asset table.
void register_app_scheme(WebKitWebContext* context, std::weak_ptr<AppCore> core);

// command_channel.cpp: answers every page-to-shell command call through the
// configuration's command grants.
void attach_command_channel(WebKitUserContentManager* manager, std::weak_ptr<AppCore> core);

// gtk_x11.cpp: the display server's current time for a realized widget
// (GDK_CURRENT_TIME where there is none), for focus requests.
guint32 server_time(GtkWidget* widget);
// Whether the system tells the widget's window where it is on the screen:
// the X server does, a Wayland compositor never does.
bool window_position_known(GtkWidget* widget);

// gtk_proxy.cpp: has the HTTP client ask GIO's proxy resolver, as the web
// view does. Main thread, at start-up.
void install_desktop_proxy_lookup();

// platform_workarounds.cpp: environment fixes needed before the toolkit and
// the web engine start.
void apply_platform_workarounds();
// Whether the engine may be given `destination` for a download.
bool engine_may_save_to(const std::filesystem::path& destination);
// The folder the engine would save a download in on its own.
std::filesystem::path engine_default_folder();
// Where the engine would save a download named `suggested` on its own.
std::filesystem::path engine_default_destination(const char* suggested);

// gtk_download.cpp: true when the response is saved rather than shown (the
// decision is then made).
bool download_response(WebKitResponsePolicyDecision* decision);
// The download folder the user's desktop names, if any.
std::optional<std::filesystem::path> desktop_download_folder();

}  // namespace talvo::shell::gtk
