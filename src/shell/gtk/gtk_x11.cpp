// What only the X11 side of GDK can answer. Kept in a file of its own: the
// Xlib headers define macros (Status, Bool, None) that clash with ordinary
// names in the rest of the backend.
#include "shell/gtk/gtk_backend.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace talvo::shell::gtk {

guint32 server_time(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
#endif
  return GDK_CURRENT_TIME;
}

bool window_position_known(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  return widget && GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget));
#else
  return false;
#endif
}

}  // namespace talvo::shell::gtk
