// New-window requests: the application never opens a second window. A site
// address is loaded in the main window instead; any other address goes
// through the navigation policy, whose answer does not matter here.
#include "window/new_window.hpp"

#include "state/app_state.hpp"
#include "state/main_window.hpp"
#include "window/navigation.hpp"

namespace talvo {

shell::WindowOpenAnswer on_new_window(const shell::AppHandle& app, const net::Url& url,
                                      const shell::WindowOpenDetails& /*details: size and position are ignored*/) {
  const AppState& state = app.state<AppState>();
  if (is_site_url(state.site, url)) {
    // The navigation passes through the policy like any other, so an
    // authorize address still starts a native sign-in from there.
    if (auto main = app.window(main_window_label)) (void)main->navigate(url);
  } else {
    (void)navigation_policy(app, url);
  }
  return shell::WindowOpenAnswer::deny;
}

}  // namespace talvo
