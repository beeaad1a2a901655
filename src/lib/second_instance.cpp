#include "lib/second_instance.hpp"

#include <memory>
#include <utility>

#include "lib/handlers.hpp"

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

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  // A later copy's command line opens nothing here.
  (void)args;
  (void)cwd;
  show_main_window(app);
}

void on_second_instance_once(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  on_second_instance(app, std::move(args), std::move(cwd));
}

}  // namespace talvo
