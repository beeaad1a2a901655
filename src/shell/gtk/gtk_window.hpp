// One shell window: a GtkWindow holding the optional menu bar above one
// WebKitWebView. It turns the web view's signals into the plain-value hooks
// of its WindowOptions, applies and reports window state, and carries out the
// Window operations on the main thread whatever thread asks for them.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/window.hpp"
#include "shell/window_state.hpp"

namespace talvo::shell::gtk {

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Main thread. Creates the native window and its web view and starts
  // loading the first page; the window is shown before this returns.
  static Result<std::shared_ptr<GtkShellWindow>> create(GtkBackend& backend, const AppHandle& app,
                                                        WindowOptions options,
                                                        const std::optional<MenuBar>& menu);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  Status navigate(const net::Url& url) override;
  Status eval(const std::string& script) override;
  Status set_zoom(double factor) override;
  Result<net::Url> url() override;
  Status set_title(const std::string& title) override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;

  // Main thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  bool is_active() const { return window_ && gtk_window_is_active(window_); }
  void close();
  // Closes the window at once, as a close by the user does (its state is
  // reported, then it goes), without waiting for the toolkit or a dialog.
  void close_now();
  void toggle_fullscreen();
  void toggle_maximized();
  void iconify();
  // Writes a pending (debounced) state report at once.
  void flush_state();
  // gtk_download.cpp: a download the web context started for this window's
  // web view, and the download hook (unset: every download is refused).
  void attach_download(WebKitDownload* download);
  bool download_hook(DownloadEvent& event);
  // Whether this is the application's main window.
  bool primary() const { return options_.primary; }

 private:
  GtkShellWindow(GtkBackend& backend, const AppHandle& app, WindowOptions options);
  void build_widgets(const AppHandle& app, const std::optional<MenuBar>& menu);
  // Runs op on the main thread: at once there (its status returned), else
  // posted (success returned).
  Status on_main(std::function<Status(GtkShellWindow&)> op);
  Status closed_error() const;

  // Signal handlers (connect_to_owner: the signal's arguments after its
  // instance).
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  GtkWidget* on_create(WebKitNavigationAction* action);
  void on_title_notify(GParamSpec*);
  void on_destroy();

  // Geometry and window state (gtk_geometry.cpp).
  void apply_saved_state();
  WindowState current_state() const;
  void capture_normal_geometry();
  void schedule_state_report();
  void report_state_now();
  gboolean on_geometry_event(GdkEvent*);
  gboolean on_delete(GdkEvent*);
  static gboolean on_state_timer(gpointer);

  void handle_new_window_request(const char* uri);
  bool handle_navigation(WebKitNavigationPolicyDecision* decision);

  GtkBackend& backend_;
  std::weak_ptr<AppCore> core_;
  std::string label_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<GtkCssProvider> background_css_;
  // The normal (not maximized, not full-screen) geometry, kept for the
  // window-state plug-in.
  WindowState state_;
  SourceHandle state_timer_;
};

}  // namespace talvo::shell::gtk
