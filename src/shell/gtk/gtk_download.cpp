// A window's downloads, translated between the web engine and the window's
// download hook: which responses are saved rather than shown, the engine's
// suggested name and the folder it would save in on its own handed to the
// hook, the hook's destination handed back (or the engine's own when the
// hook leaves the bare suggestion), and one finished report for every
// download the hook accepted; also the desktop's download folder. Names and
// folders are the hook's or the engine's; the shell decides neither.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace talvo::shell::gtk {
namespace {

// What one download carries between its signals.
struct DownloadTracker {
  std::weak_ptr<GtkShellWindow> window;
  std::optional<net::Url> url;
  std::filesystem::path destination;
  bool accepted = false;
  bool failed = false;
  bool reported = false;
};

gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* t = static_cast<DownloadTracker*>(data);
  auto window = t->window.lock();
  // A download whose address does not parse, or whose window is gone, is
  // refused without asking the hook.
  if (!t->url || !window || !window->alive()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  DownloadEvent event{.kind = DownloadEvent::Kind::requested,
                      .url = *t->url,
                      .destination = std::filesystem::path(suggested ? suggested : ""),
                      .web_view_folder = engine_default_folder(),
                      .final_path = std::nullopt,
                      .success = false};
  if (!window->download_hook(event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // A destination that names no folder (the hook had none to give) is placed
  // where the engine would place it on its own.
  t->destination = event.destination.is_absolute() ? event.destination : engine_default_destination(suggested);
  t->accepted = true;
  if (!engine_may_save_to(t->destination)) {
    // Reported as a failed download, so the hook lets go of the name.
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, t->destination.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadTracker*>(data)->failed = true; }

// Emitted after "failed" too, so it reports every accepted download once.
void on_download_finished(WebKitDownload*, gpointer data) {
  auto* t = static_cast<DownloadTracker*>(data);
  if (!t->accepted || t->reported || !t->url) return;
  t->reported = true;
  auto window = t->window.lock();
  if (!window || !window->alive()) return;
  DownloadEvent event{.kind = DownloadEvent::Kind::finished,
                      .url = *t->url,
                      .destination = t->destination,
                      .web_view_folder = std::nullopt,
                      .final_path = t->failed ? std::nullopt : std::optional(t->destination),
                      .success = !t->failed};
  window->download_hook(event);
}

}  // namespace

std::optional<std::filesystem::path> desktop_download_folder() {
  // As GLib reads user-dirs.dirs in XDG_CONFIG_HOME: a folder named in the
  // desktop's language, or the home folder itself when the desktop says so;
  // none when the file names no download folder.
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> GtkBackend::desktop_download_dir() const { return desktop_download_folder(); }

bool download_response(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  bool attachment = false;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    if (const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition")) {
      std::string_view d = disposition;
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
      attachment = starts_with_ignoring_case(d, "attachment");
    }
  }
  guint status = webkit_uri_response_get_status_code(response);
  // A response without content (204, 205) has nothing to save.
  bool has_content = status != 204 && status != 205;
  if (attachment || (has_content && !webkit_response_policy_decision_is_mime_type_supported(decision))) {
    // Left to the engine, a type it cannot show is dropped without a trace.
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    return true;
  }
  return false;
}

bool GtkShellWindow::download_hook(DownloadEvent& event) {
  return options_.on_download && options_.on_download(*this, event);
}

void GtkShellWindow::attach_download(WebKitDownload* download) {
  auto* tracker = new DownloadTracker;
  tracker->window = weak_from_this();
  if (const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download)))
    tracker->url = net::Url::parse(uri);
  g_object_set_data_full(
      G_OBJECT(download), "talvo-download", tracker, +[](gpointer p) { delete static_cast<DownloadTracker*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_download_destination), tracker);
  g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), tracker);
  g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), tracker);
}

}  // namespace talvo::shell::gtk
