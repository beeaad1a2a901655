/*
 * Carries out menu commands against the window "main": an item id picks navigation to a site path,
 * a history or reload script, a zoom step, a detached update check or opening the page in the
 * system browser. Zoom moves along a fixed ladder of levels, with the current factor first matched
 * to a level. The outcome of each window request is discarded.
 */
#include "menu/commands.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/fatal.hpp"
#include "menu/menu_ids.hpp"
#include "shell/runtime.hpp"
#include "site/site.hpp"
#include "state/main_window.hpp"
#include "updates/updates.hpp"

namespace talvo {

namespace {

void navigate_to(shell::Window& window, const Site& site, std::string_view path) {
  (void)window.navigate(site_url(site, path));
}

void open_in_browser(const shell::AppHandle& app, shell::Window& window, const Site& site) {
  // An app page or any foreign address is not worth opening; the site's own
  // origin is the useful fallback.
  std::string target = site.origin.href();
  // The current address is used only when it can be read and belongs to the site; an error leaves
  // the origin as the target.
  if (Result<net::Url> current = window.url(); current && is_site_url(site, *current)) target = current->href();
  (void)app.open_url(target);
}

void start_menu_update_check(const shell::AppHandle& app) {
  // Detached: nothing records that a check runs, so each use starts its own.
  shell::Runtime::shared().spawn(menu_update_task(app.clone()));
}

}  // namespace

std::size_t zoom_level_index(double factor) {
  for (std::size_t i = 0; i < zoom_levels.size(); ++i)
    if (std::fabs(zoom_levels[i] - factor) < zoom_match_tolerance) return i;
  return default_zoom_index;
}

double next_zoom_factor(double current, ZoomCommand command) {
  const std::size_t i = zoom_level_index(current);
  switch (command) {
    case ZoomCommand::in:
      // Zooming in stops at the top: from 1.75 (index 8), min(8, 7) + 1 keeps index 8. Zooming out
      // from 0.67 stays at index 0.
      return zoom_levels[std::min<std::size_t>(i, zoom_levels.size() - 2) + 1];
    case ZoomCommand::out:
      return zoom_levels[i >= 1 ? i - 1 : 0];
    case ZoomCommand::reset:
      return zoom_reset_factor;
  }
  // Reached only for a value outside the three enumerators.
  return zoom_reset_factor;
}

void zoom_step(const AppState& state, shell::Window& window, ZoomCommand command) {
  // Stored first: a failed request still leaves the state at the new factor.
  state.step_zoom([command](double current) { return next_zoom_factor(current, command); },
                  [&window](double factor) { (void)window.set_zoom(factor); });
}

void eval_in_main(shell::Window& window, std::string_view script) { (void)window.eval(std::string(script)); }

// Without a main window the event is dropped, and an id matching no branch does nothing.
void handle_menu_event(const shell::AppHandle& app, const std::string& id) {
  std::shared_ptr<shell::Window> window = app.window(main_window_label);
  if (!window) return;
  const AppState& state = app.state<AppState>();

  // Exact, case-sensitive comparison of the whole id.
  if (id == menu_ids::home) {
    navigate_to(*window, state.site, "/home");
  } else if (id == menu_ids::help_method) {
    navigate_to(*window, state.site, "/method");
  } else if (id == menu_ids::back) {
    eval_in_main(*window, back_script);
  } else if (id == menu_ids::forward) {
    eval_in_main(*window, forward_script);
  } else if (id == menu_ids::reload) {
    eval_in_main(*window, reload_script);
  } else if (id == menu_ids::zoom_in) {
    zoom_step(state, *window, ZoomCommand::in);
  } else if (id == menu_ids::zoom_out) {
    zoom_step(state, *window, ZoomCommand::out);
  } else if (id == menu_ids::zoom_reset) {
    zoom_step(state, *window, ZoomCommand::reset);
  } else if (id == menu_ids::check_updates) {
    start_menu_update_check(app);
  } else if (id == menu_ids::open_in_browser) {
    open_in_browser(app, *window, state.site);
  }
}

void handle_menu_event_once(const shell::AppHandle& app, const std::string& id) { handle_menu_event(app, id); }

}  // namespace talvo
