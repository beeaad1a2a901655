// The menu bar's ten commands, carried out against the window "main" and the
// application state: navigation, history, reload, page zoom in fixed steps,
// the interactive update check and opening the page in the system browser.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"

namespace talvo {

inline constexpr std::array<double, 9> zoom_levels = {0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75};
inline constexpr double zoom_match_tolerance = 0.001;
inline constexpr std::size_t default_zoom_index = 4;
inline constexpr double zoom_reset_factor = 1.0;

inline constexpr std::string_view back_script = "history.back();";
inline constexpr std::string_view forward_script = "history.forward();";
inline constexpr std::string_view reload_script =
    "navigator.onLine ? location.reload() : window.dispatchEvent(new Event('offline'));";

enum class ZoomCommand { in, out, reset };

// The first level within the tolerance of `factor`, else the default index.
std::size_t zoom_level_index(double factor);
// The factor one command leads to from `current`.
double next_zoom_factor(double current, ZoomCommand command);
// Under the zoom lock: stores the new factor in the state, then sets it on
// the web view (the lock is held across both).
void zoom_step(const AppState& state, shell::Window& window, ZoomCommand command);

// Evaluates a script in the window's page; the outcome is ignored.
void eval_in_main(shell::Window& window, std::string_view script);

// The menu-event handler: called on the main thread with the item's id.
void handle_menu_event(const shell::AppHandle& app, const std::string& id);
// The single-call form of the same handler.
void handle_menu_event_once(const shell::AppHandle& app, const std::string& id);

}  // namespace talvo
