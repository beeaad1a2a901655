// A shell window's geometry and window state: the saved state (or the
// first-run size) applied at creation, the whole window fitted to the
// connected monitors, and the normal geometry with the maximized/full-screen
// flags reported to the window-state plug-in once moves and resizes settle,
// and at close.
#include <cmath>
#include <optional>
#include <vector>

#include "shell/gtk/gtk_window.hpp"

namespace talvo::shell::gtk {
namespace {

WindowStatePlugin* window_state_plugin(const std::weak_ptr<AppCore>& weak) {
  auto core = weak.lock();
  if (!core) return nullptr;
  return AppHandle(core).plugin<WindowStatePlugin>();
}

// The height of the title bar that GTK draws itself where no window manager
// draws one (client-side decorations, as on Wayland); 0 where the window
// manager frames the window, which it then also keeps on the screen. GTK
// makes its title bar when the window is realized; it is the window's one
// child besides its content.
int toolkit_title_bar_height(GtkWindow* window) {
  gtk_widget_realize(GTK_WIDGET(window));
  struct Search {
    GtkWidget* content;
    GtkWidget* title_bar;
  } search{gtk_bin_get_child(GTK_BIN(window)), nullptr};
  gtk_container_forall(
      GTK_CONTAINER(window),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (child != s->content && gtk_style_context_has_class(gtk_widget_get_style_context(child), "titlebar"))
          s->title_bar = child;
      },
      &search);
  if (!search.title_bar || !gtk_widget_get_visible(search.title_bar)) return 0;
  // The toolkit gives its title bar its natural height.
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(search.title_bar, &minimum, &natural);
  return natural;
}

}  // namespace

void GtkShellWindow::apply_saved_state() {
  WindowStatePlugin* plugin = window_state_plugin(core_);
  std::optional<WindowState> saved = plugin ? plugin->saved(label_) : std::nullopt;
  std::vector<MonitorRect> monitors, work_areas;
  if (GdkDisplay* display = gdk_display_get_default()) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(monitor, &r);
      monitors.push_back(MonitorRect{double(r.x), double(r.y), double(r.width), double(r.height)});
      gdk_monitor_get_workarea(monitor, &r);
      work_areas.push_back(MonitorRect{double(r.x), double(r.y), double(r.width), double(r.height)});
    }
  }
  // The saved size, else the first-run one, fitted whole, title bar
  // included: a window taller than the screen would hide its bottom edge,
  // and a saved size larger than every screen would come back at every start.
  FitRules rules;
  rules.frame_height = toolkit_title_bar_height(window_);
  rules.min_width = options_.min_width.value_or(0);
  rules.min_height = options_.min_height.value_or(0);
  const WindowState fitted = fit_size_to_work_areas(saved ? *saved : state_, work_areas, rules);
  if (fitted.width > 0 && fitted.height > 0) {
    state_.width = fitted.width;
    state_.height = fitted.height;
    gtk_window_set_default_size(window_, static_cast<int>(std::lround(fitted.width)),
                                static_cast<int>(std::lround(fitted.height)));
  }
  if (!saved) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    return;
  }
  const bool on_monitors = position_on_monitors(fitted, monitors);
  // Where the system never tells a window its place, nothing can replace the
  // saved position with a true one: it is kept as it was.
  if (on_monitors || !window_position_known(GTK_WIDGET(window_))) {
    state_.x = fitted.x;
    state_.y = fitted.y;
    state_.prev_x = fitted.prev_x;
    state_.prev_y = fitted.prev_y;
  }
  if (on_monitors) {
    gtk_window_move(window_, static_cast<int>(std::lround(fitted.x)), static_cast<int>(std::lround(fitted.y)));
  } else {
    // Off every connected monitor: centre it at the saved size instead.
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  if (fitted.maximized) gtk_window_maximize(window_);
  if (fitted.fullscreen) gtk_window_fullscreen(window_);
}

WindowState GtkShellWindow::current_state() const {
  WindowState s = state_;
  GdkWindow* gw = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  GdkWindowState flags = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  s.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
  s.decorated = window_ && gtk_window_get_decorated(window_);
  return s;
}

void GtkShellWindow::capture_normal_geometry() {
  GdkWindow* gw = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!gw || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  // Only the normal geometry is kept: a maximized or full-screen window
  // comes back to it when restored. Read once events have settled, so the
  // in-between sizes of a transition are never taken.
  if (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                  GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))
    return;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // Where the position cannot be known, GTK answers with its shadow margins.
  std::optional<WindowPoint> position;
  if (window_position_known(GTK_WIDGET(window_))) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    position = WindowPoint{double(x), double(y)};
  }
  state_ = settled_geometry(state_, width, height, position);
}

// "configure-event" (moves, resizes) and "window-state-event" (maximize,
// full screen…) alike; both hand over a GdkEvent of their kind.
gboolean GtkShellWindow::on_geometry_event(GdkEvent*) {
  schedule_state_report();
  return FALSE;
}

void GtkShellWindow::schedule_state_report() {
  if (!window_ || !window_state_plugin(core_)) return;
  // Moves and resizes come in bursts; the file is written once they settle.
  state_timer_ = SourceHandle(g_timeout_add(300, &GtkShellWindow::on_state_timer, this));
}

gboolean GtkShellWindow::on_state_timer(gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->state_timer_.forget();
  self->report_state_now();
  return G_SOURCE_REMOVE;
}

void GtkShellWindow::report_state_now() {
  state_timer_.reset();
  if (!window_) return;
  capture_normal_geometry();
  if (WindowStatePlugin* plugin = window_state_plugin(core_)) plugin->update(label_, current_state());
}

void GtkShellWindow::flush_state() {
  if (state_timer_) report_state_now();
}

gboolean GtkShellWindow::on_delete(GdkEvent*) {
  // The state at close, while the window still has it.
  report_state_now();
  return FALSE;
}

}  // namespace talvo::shell::gtk
