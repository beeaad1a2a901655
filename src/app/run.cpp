/*
 * Starts the application on the main thread. It builds the site record and the language choice,
 * then registers plug-ins, shared state, the menu and the set-up hook on a shell builder. Only
 * after that does it build the app from the embedded configuration and run its loop, so
 * setup_main_window runs later, from inside the shell.
 */
#include "app/run.hpp"

#include <memory>
#include <utility>

#include "app/setup_main_window.hpp"
#include "base/fatal.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "menu/commands.hpp"
#include "menu/menu_bar.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/plugins.hpp"
#include "shell/updater_plugin.hpp"
#include "shell/window_state.hpp"
#include "site/site.hpp"
#include "state/app_state.hpp"
#include "text/language.hpp"
#include "window/second_instance.hpp"

namespace talvo {

void run() {
  Site site = new_site();
  // The same flag goes to both the state and the menu lambda, so both see one language for the
  // whole run.
  const bool arabic = detect_ui_language() == UiLanguage::arabic;

  shell::Builder builder(shell::make_default_backend());

  // The single-instance plug-in comes first so that a later copy hands over
  // before any other plug-in touches shared files.
  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(on_second_instance))
      .plugin(std::make_unique<shell::WindowStatePlugin>())
      .plugin(std::make_unique<shell::OpenerPlugin>())
      .plugin(std::make_unique<shell::DialogPlugin>())
      .plugin(std::make_unique<shell::UpdaterPlugin>())
      .plugin(std::make_unique<shell::ProcessPlugin>());

  // AppState holds locks, so the registry keeps it by pointer.
  builder.manage_ptr(std::make_shared<AppState>(std::move(site), arabic));

  builder.menu([arabic](const shell::AppHandle& app) { return build_menu(app, arabic); })
      .on_menu_event(handle_menu_event)
      .setup(setup_main_window);

  config::AppConfig config = config::build_config_on_thread(config::embedded_assets());

  Result<shell::App> app = builder.build(std::move(config));
  // fatal never returns, so app-> below is reached only on a successful build.
  if (!app) talvo::fatal("Talvo could not start", app.error().message);
  app->run();
}

}  // namespace talvo
