#include "window/second_instance.hpp"

#include <utility>

#include "state/main_window.hpp"

namespace talvo {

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
