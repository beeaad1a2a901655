#include "state/main_window.hpp"

#include <memory>

namespace talvo {

void show_main_window(const shell::AppHandle& app) {
  std::shared_ptr<shell::Window> window = app.window(main_window_label);
  if (!window) return;
  // Off the main thread each request is posted in call order; a failed one
  // must not keep the next from being asked.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace talvo
