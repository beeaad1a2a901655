// A shell window: widgets, web-view hooks and the Window operations. Its
// downloads are in gtk_download.cpp, its geometry and window state in
// gtk_geometry.cpp.
#include "shell/gtk/gtk_window.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>

namespace talvo::shell::gtk {
namespace {

GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// CSS text for a colour. Written with integers only: the toolkit sets the
// process locale, and a locale's decimal comma would break the CSS.
std::string css_color(const Rgba& c) {
  std::string alpha;
  if (c.a == 255) {
    alpha = "1";
  } else {
    char buf[8];
    g_snprintf(buf, sizeof buf, "0.%03u", static_cast<unsigned>(c.a) * 1000u / 255u);
    alpha = buf;
  }
  return "rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         alpha + ")";
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkBackend& backend, const AppHandle& app, WindowOptions options)
    : backend_(backend), core_(app.core()), label_(options.label), options_(std::move(options)) {}

GtkShellWindow::~GtkShellWindow() = default;

Result<std::shared_ptr<GtkShellWindow>> GtkShellWindow::create(GtkBackend& backend, const AppHandle& app,
                                                               WindowOptions options,
                                                               const std::optional<MenuBar>& menu) {
  std::shared_ptr<GtkShellWindow> w(new GtkShellWindow(backend, app, std::move(options)));
  w->build_widgets(app, menu);
  if (!w->window_ || !w->view_) return Error{"the window could not be created"};
  return w;
}

void GtkShellWindow::build_widgets(const AppHandle& app, const std::optional<MenuBar>& menu) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());

  // The web view and its first load come first. The engine starts its web
  // process on the first load, and that start is most of the time to a
  // first paint; the menu bar, the icon, the styling and the saved geometry
  // are built while it runs, and the window is shown last.
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (options_.init_script) {
    auto script = UserScriptPtr::adopt(
        webkit_user_script_new(options_.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  attach_command_channel(content.get(), core_);

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  // On, so that a page's window.open reaches the new-window hook instead of
  // being swallowed by the engine's pop-up blocking; the hook never opens one.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(app),
                                       "user-content-manager", content.get(), "settings",
                                       settings.get(), nullptr));
  if (options_.webview_background) {
    GdkRGBA rgba = to_gdk(*options_.webview_background);
    webkit_web_view_set_background_color(view_, &rgba);
  }
  // The hooks are in place before the first load asks them anything.
  connect_to_owner<&GtkShellWindow::on_decide_policy>(view_, "decide-policy", weak_from_this());
  connect_to_owner<&GtkShellWindow::on_create>(view_, "create", weak_from_this());
  connect_to_owner<&GtkShellWindow::on_title_notify>(view_, "notify::title", weak_from_this());

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);

  std::string page = options_.app_page;
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  std::string first = std::string(app_asset_scheme) + "://" + std::string(app_asset_host) + "/" + page;
  webkit_web_view_load_uri(view_, first.c_str());

  const config::Icon& icon = app.config().window_icon;
  if (icon.rgba && icon.width > 0 && icon.height > 0) {
    // The pixel data is the configuration's; the window gets its own copy.
    auto borrowed = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    if (borrowed) {
      auto own = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_copy(borrowed.get()));
      if (own) {
        gtk_window_set_icon(window_, own.get());
        // Dialogs and the About panel show it too.
        gtk_window_set_default_icon(own.get());
      }
    }
  }

  // The preferred appearance is a toolkit-wide setting.
  if (options_.theme != Theme::system)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 options_.theme == Theme::dark ? TRUE : FALSE, nullptr);

  if (options_.window_background) {
    background_css_ = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    std::string css = "window { background-color: " + css_color(*options_.window_background) + "; }";
    GErrorPtr error;
    if (gtk_css_provider_load_from_data(background_css_.get(), css.c_str(), -1, error.out()))
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                     GTK_STYLE_PROVIDER(background_css_.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  if (menu) {
    auto accel = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(window_, accel.get());
    GtkWidget* bar = build_menu_bar(backend_, *menu, accel.get());
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // Above the web view.
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  }

  if (options_.inner_size) {
    state_.width = options_.inner_size->first;
    state_.height = options_.inner_size->second;
    gtk_window_set_default_size(window_, static_cast<int>(std::lround(state_.width)),
                                static_cast<int>(std::lround(state_.height)));
  }
  if (options_.min_width || options_.min_height) {
    // Asked of the content, not of the window: GTK then adds whatever it
    // draws around it (the title bar and shadows of a window that decorates
    // itself, as on Wayland), where a window-wide hint would count those
    // against the minimum.
    gtk_widget_set_size_request(box, options_.min_width ? static_cast<int>(std::ceil(*options_.min_width)) : -1,
                                options_.min_height ? static_cast<int>(std::ceil(*options_.min_height)) : -1);
  }

  connect_to_owner<&GtkShellWindow::on_geometry_event>(window_, "configure-event", weak_from_this());
  connect_to_owner<&GtkShellWindow::on_geometry_event>(window_, "window-state-event", weak_from_this());
  connect_to_owner<&GtkShellWindow::on_delete>(window_, "delete-event", weak_from_this());
  connect_to_owner<&GtkShellWindow::on_destroy>(window_, "destroy", weak_from_this());

  apply_saved_state();
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// ---- Window operations -------------------------------------------------

Status GtkShellWindow::closed_error() const { return Error{"the window \"" + label_ + "\" is closed"}; }

Status GtkShellWindow::on_main(std::function<Status(GtkShellWindow&)> op) {
  if (backend_.is_main_thread()) {
    if (!alive()) return closed_error();
    return op(*this);
  }
  backend_.post_to_main([self = shared_from_this(), op = std::move(op)] {
    if (self->alive()) op(*self);
  });
  return {};
}

Status GtkShellWindow::navigate(const net::Url& url) {
  return on_main([href = url.href()](GtkShellWindow& w) {
    webkit_web_view_load_uri(w.view_, href.c_str());
    return Status{};
  });
}

Status GtkShellWindow::eval(const std::string& script) {
  return on_main([script](GtkShellWindow& w) {
    // The result is not wanted: no callback.
    webkit_web_view_evaluate_javascript(w.view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return Status{};
  });
}

Status GtkShellWindow::set_zoom(double factor) {
  return on_main([factor](GtkShellWindow& w) {
    webkit_web_view_set_zoom_level(w.view_, factor);
    return Status{};
  });
}

Result<net::Url> GtkShellWindow::url() {
  return backend_.call_on_main([self = shared_from_this()]() -> Result<net::Url> {
    if (!self->alive()) return self->closed_error().error();
    const gchar* uri = webkit_web_view_get_uri(self->view_);
    if (!uri || !*uri) return Error{"the web view has no address"};
    auto parsed = net::Url::parse(uri);
    if (!parsed) return Error{std::string("the web view's address does not parse: ") + uri};
    return *parsed;
  });
}

Status GtkShellWindow::set_title(const std::string& title) {
  return on_main([title](GtkShellWindow& w) {
    gtk_window_set_title(w.window_, title.c_str());
    return Status{};
  });
}

Status GtkShellWindow::unminimize() {
  return on_main([](GtkShellWindow& w) {
    gtk_window_deiconify(w.window_);
    return Status{};
  });
}

Status GtkShellWindow::show() {
  return on_main([](GtkShellWindow& w) {
    gtk_widget_show_all(GTK_WIDGET(w.window_));
    return Status{};
  });
}

Status GtkShellWindow::set_focus() {
  return on_main([](GtkShellWindow& w) {
    // The token the desktop gave the launch that asked for this (a later
    // copy's), handed over before presenting: it is what lets the window take
    // the focus on Wayland (GNOME and KDE answer a request without one with a
    // "ready" notice), and on X11 it also ends the launcher's busy cursor.
    if (std::string token = w.backend_.take_activation_token(); !token.empty())
      gtk_window_set_startup_id(w.window_, token.c_str());
    // A real server time stamp: window managers may ignore a focus request
    // that carries none.
    gtk_window_present_with_time(w.window_, server_time(GTK_WIDGET(w.window_)));
    return Status{};
  });
}

void GtkShellWindow::close() {
  if (window_) gtk_window_close(window_);
}

void GtkShellWindow::close_now() {
  if (!window_) return;
  report_state_now();
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkShellWindow::toggle_fullscreen() {
  if (!window_) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
    gtk_window_unfullscreen(window_);
  else
    gtk_window_fullscreen(window_);
}

void GtkShellWindow::toggle_maximized() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

void GtkShellWindow::iconify() {
  if (window_) gtk_window_iconify(window_);
}

void GtkShellWindow::on_destroy() {
  state_timer_.reset();
  view_ = nullptr;
  window_ = nullptr;
  // May drop the last holder of this window; the handler's caller keeps it
  // until the handler returns.
  backend_.window_destroyed(label_);
}

// ---- Web view hooks ----------------------------------------------------

gboolean GtkShellWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // A window on its way out asks its hooks nothing more.
  if (!alive()) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return handle_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      handle_new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      // The shell never opens a second window.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return download_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  return FALSE;
}

bool GtkShellWindow::handle_navigation(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // An address that does not parse is the engine's business, not the hook's.
  std::optional<net::Url> url = uri ? net::Url::parse(uri) : std::nullopt;
  bool allow = !url || !options_.on_navigation || options_.on_navigation(*url);
  if (allow)
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
  else
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

void GtkShellWindow::handle_new_window_request(const char* uri) {
  std::optional<net::Url> url = uri ? net::Url::parse(uri) : std::nullopt;
  // An unparsable address, or no handler: denied without a word.
  if (!url || !options_.on_new_window) return;
  options_.on_new_window(*url, WindowOpenDetails{});
}

GtkWidget* GtkShellWindow::on_create(WebKitNavigationAction* action) {
  if (!alive()) return nullptr;
  handle_new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;  // no window, whatever the hook said
}

void GtkShellWindow::on_title_notify(GParamSpec*) {
  if (!view_ || !options_.on_title_changed) return;
  const gchar* title = webkit_web_view_get_title(view_);
  options_.on_title_changed(*this, title ? title : "");
}

}  // namespace talvo::shell::gtk
