// The desktop's proxy for the program's own HTTP requests (the sign-in's
// provider check, the update manifest and archive): GIO's default proxy
// resolver, the one the web view's network layer asks as well, so these
// requests take the way the site's pages take. The client asks it only for
// addresses no proxy variable speaks for, and on a thread of its own, since
// automatic configuration can keep the resolver busy for a long while.
#include <gio/gio.h>

#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace talvo::shell::gtk {
namespace {

// Thread-safe: GIO's resolvers may be asked from any thread. It blocks until
// the resolver answers, which is why the client never calls it on its I/O
// thread. A failed lookup gives no proxy at all, which the client reports as
// an error rather than quietly going direct where the web view would not.
std::vector<std::string> desktop_proxies(const std::string& url) {
  GErrorPtr error;
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, error.out());
  std::vector<std::string> out;
  if (proxies == nullptr) return out;
  for (gchar** p = proxies; *p != nullptr; ++p) out.emplace_back(*p);
  g_strfreev(proxies);
  return out;
}

}  // namespace

void install_desktop_proxy_lookup() {
  // The resolver is made here, on the main thread, so that its watch on the
  // desktop settings is served by the main loop and later changes apply.
  (void)g_proxy_resolver_get_default();
  net::set_proxy_lookup(&desktop_proxies);
}

}  // namespace talvo::shell::gtk
