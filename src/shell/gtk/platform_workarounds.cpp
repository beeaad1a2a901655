// Every toolkit or engine version workaround of the backend lives here, each
// with the condition under which it can go.
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "shell/gtk/gtk_backend.hpp"

namespace talvo::shell::gtk {
namespace {

bool has_gpu_render_node() {
  glob_t found{};
  bool any = ::glob("/dev/dri/renderD*", GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
  ::globfree(&found);
  return any;
}

}  // namespace

void apply_platform_workarounds() {
  // WebKitGTK 2.4x/2.50: without a GPU render node the DMA-BUF renderer
  // falls back to software buffers that cost about 85 MB more across the
  // process tree (267 MB against 182 MB for a bare window) and start no
  // faster. Can go once the engine picks the cheaper path on its own when no
  // render node exists. A value the user set is kept. Runs before any thread
  // of the web engine exists.
  if (!has_gpu_render_node()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}

bool engine_may_save_to(const std::filesystem::path& destination) {
  // WebKitGTK 2.50: a download with overwrite off that fails on an existing
  // file deletes that file as if it were its own partial download, so the
  // engine never gets a path where anything exists (a link to nothing
  // included); such a download fails instead. The application hands out no
  // such path, but a file may appear between its check and this one. Can go
  // once a failed download leaves a file it did not write in place.
  struct stat existing;
  return ::lstat(destination.c_str(), &existing) != 0;
}

std::filesystem::path engine_default_folder() {
  // WebKitGTK 2.50: left to choose on its own, the engine saves a download in
  // the desktop's download folder, else the home folder (GLib's, which is "/"
  // when neither HOME nor the account database names one).
  return desktop_download_folder().value_or(std::filesystem::path(g_get_home_dir()));
}

std::filesystem::path engine_default_destination(const char* suggested) {
  // WebKitGTK 2.50: the engine's own name is the suggested one with each "/"
  // made "_". Its choice is made here rather than by its own handler,
  // because once that handler has set a destination, failing or cancelling
  // the download deletes whatever was there, and the check above comes too
  // late. Can go with that check.
  std::string name = suggested ? suggested : "";
  std::replace(name.begin(), name.end(), '/', '_');
  return engine_default_folder() / name;
}

}  // namespace talvo::shell::gtk
