// The shell's own scheme for app pages: talvo://localhost/<page>, answered
// from the configuration's asset table with the content type and, for HTML,
// the content-security policy. The scheme is marked secure so that module
// scripts load and the launch page may reach the site.
#include <string>

#include "config/app_config.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace talvo::shell::gtk {
namespace {

struct SchemeContext {
  std::weak_ptr<AppCore> core;
};

void finish_not_found(WebKitURISchemeRequest* request, const std::string& why) {
  auto error = GErrorPtr::adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<SchemeContext*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  auto core = ctx->core.lock();
  if (!uri || !core || !core->config) return finish_not_found(request, "no such page");
  // App pages live on one host only.
  auto url = net::Url::parse(uri);
  if (!url || url->scheme() != app_asset_scheme || url->host() != app_asset_host || url->port() ||
      !url->username().empty() || !url->password().empty())
    return finish_not_found(request, "no such page");

  config::AppPageResponse page = config::resolve_app_page(*core->config, uri);
  if (!page.found) return finish_not_found(request, "no such page");
  auto bytes = GBytesPtr::adopt(g_bytes_new(page.body.data(), page.body.size()));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
  if (page.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::weak_ptr<AppCore> core) {
  std::string scheme(app_asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, new SchemeContext{std::move(core)},
                                         +[](gpointer p) { delete static_cast<SchemeContext*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace talvo::shell::gtk
