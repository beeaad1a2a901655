// The backend's event loop, main-thread queue, window registry, web context
// and system URL handler.
#include "shell/gtk/gtk_backend.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

#include "shell/gtk/gtk_window.hpp"

namespace talvo::shell::gtk {

void MainQueue::push(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(fn));
  if (!scheduled_) schedule_locked();
}

void MainQueue::schedule_locked() {
  scheduled_ = true;
  // Default priority, not idle priority: posted window requests must not
  // wait behind redraws. g_idle_add_full is thread-safe and wakes the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::dispatch, this, nullptr);
}

gboolean MainQueue::dispatch(gpointer self_ptr) {
  auto* self = static_cast<MainQueue*>(self_ptr);
  std::function<void()> fn;
  {
    std::lock_guard lk(self->mu_);
    if (self->queue_.empty()) {
      self->scheduled_ = false;
      return G_SOURCE_REMOVE;
    }
    fn = std::move(self->queue_.front());
    self->queue_.pop_front();
    // The next item is scheduled before this one runs, so a nested loop
    // inside fn still serves the queue, in order.
    if (self->queue_.empty())
      self->scheduled_ = false;
    else
      self->schedule_locked();
  }
  fn();
  return G_SOURCE_REMOVE;
}

GtkBackend::GtkBackend() : main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() = default;

Status GtkBackend::init(const AppHandle& app) {
  if (!is_main_thread()) return Error{"the event loop must be created on the thread that made the backend"};
  core_ = app.core();
  apply_platform_workarounds();
  install_desktop_proxy_lookup();
  const config::AppConfig& cfg = app.config();
  // The program name names the web engine's data folders and the X11 class.
  if (!cfg.settings.identifier.empty()) g_set_prgname(cfg.settings.identifier.c_str());
  if (cfg.settings.product_name) g_set_application_name(cfg.settings.product_name->c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Error{"the display could not be opened"};
  loop_ = GMainLoopPtr::adopt(g_main_loop_new(nullptr, FALSE));
  // A session that ends (log-out, shutdown), a terminal's Ctrl+C or a closed
  // terminal asks with these; left to their default they would end the
  // process with the window state unsaved and the single-instance socket
  // left behind.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    end_signals_.emplace_back(g_unix_signal_add(sig, &GtkBackend::on_end_signal, this));
  return {};
}

gboolean GtkBackend::on_end_signal(gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  // A modal dialog would hold the loop until answered: it is closed as by
  // its window's close button, which declines it.
  auto toplevels = GListPtr::adopt(gtk_window_list_toplevels());
  for (GList* l = toplevels.get(); l; l = l->next)
    if (GTK_IS_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
  // Closing the last window ends the loop and the process with status 0,
  // through the same steps as a close by the user.
  auto windows = self->windows();
  for (const auto& w : windows) w->close_now();
  if (windows.empty()) self->request_exit(0);
  return G_SOURCE_CONTINUE;
}

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkBackend::post_to_main(std::function<void()> fn) { queue_.push(std::move(fn)); }

void GtkBackend::set_activation_token(std::string token) { activation_token_ = std::move(token); }

Result<std::shared_ptr<Window>> GtkBackend::build_window(const AppHandle& app, WindowOptions options) {
  if (options.label.empty()) return Error{"a window needs a label"};
  if (windows_.count(options.label)) return Error{"a window labelled \"" + options.label + "\" already exists"};
  std::string label = options.label;
  // The application menu belongs to the primary window.
  std::optional<MenuBar> menu;
  if (options.primary) menu = menu_;
  auto built = GtkShellWindow::create(*this, app, std::move(options), menu);
  if (!built) return built.error();
  windows_.emplace(label, *built);
  return std::shared_ptr<Window>(*built);
}

std::shared_ptr<Window> GtkBackend::find_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<GtkShellWindow>> GtkBackend::windows() const {
  std::vector<std::shared_ptr<GtkShellWindow>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

std::shared_ptr<GtkShellWindow> GtkBackend::focused_window() const {
  for (const auto& [label, w] : windows_)
    if (w->is_active()) return w;
  if (auto primary = primary_window()) return primary;
  if (!windows_.empty()) return windows_.begin()->second;
  return nullptr;
}

std::shared_ptr<GtkShellWindow> GtkBackend::primary_window() const {
  for (const auto& [label, w] : windows_)
    if (w->primary()) return w;
  return nullptr;
}

void GtkBackend::window_destroyed(const std::string& label) {
  windows_.erase(label);
  // Closing the last window ends the application.
  if (windows_.empty()) request_exit(0);
}

WebKitWebContext* GtkBackend::web_context(const AppHandle& app) {
  if (!context_) {
    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    register_app_scheme(context_.get(), app.core());
    // Held by the backend, which the handler reaches: the engine may keep the
    // context after the backend is gone.
    gulong started = g_signal_connect(context_.get(), "download-started",
                                      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                                        auto* backend = static_cast<GtkBackend*>(self);
                                        WebKitWebView* view = webkit_download_get_web_view(download);
                                        for (const auto& w : backend->windows()) {
                                          if (w->web_view() == view) {
                                            w->attach_download(download);
                                            return;
                                          }
                                        }
                                        // Only our own windows may save files.
                                        webkit_download_cancel(download);
                                      }),
                                      this);
    download_started_ = SignalConnection(context_.get(), started);
  }
  return context_.get();
}

Status GtkBackend::open_url(const std::string& url) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
    return Error{"could not open " + url + ": " + error_message(error)};
  return {};
}

bool GtkBackend::show_message_dialog(const MessageDialog& dialog) {
  return run_message_dialog(dialog_parent(), dialog);
}

void GtkBackend::open_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) {
  gtk::open_message_dialog(dialog_parent(), dialog, std::move(answered));
}

GtkWindow* GtkBackend::dialog_parent() const {
  std::shared_ptr<GtkShellWindow> primary = primary_window();
  return primary && primary->alive() ? primary->gtk_window() : nullptr;
}

Status GtkBackend::install_menu(const MenuBar& bar) {
  menu_ = bar;
  return {};
}

MenuOps& GtkBackend::menu_ops() { return menu_ops_; }

int GtkBackend::run_loop(std::function<void()> on_ready) {
  if (!exit_requested_) {
    auto* ready = new std::function<void()>(std::move(on_ready));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        ready, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_main_loop_run(loop_.get());
    // Geometry changed just before the end is kept too.
    for (const auto& w : windows()) w->flush_state();
  }
  return exit_code_.load();
}

void GtkBackend::request_exit(int code) {
  // The first request decides the status.
  bool expected = false;
  if (!exit_requested_.compare_exchange_strong(expected, true)) return;
  exit_code_.store(code);
  post_to_main([this] {
    if (loop_) g_main_loop_quit(loop_.get());
  });
}

}  // namespace talvo::shell::gtk

namespace talvo::shell {
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }
}  // namespace talvo::shell
