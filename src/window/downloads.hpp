// Download destinations: which file in the user's download folder a
// download is saved to, and the names held by downloads still under way.
#pragma once
#include <filesystem>
#include <optional>
#include <set>

#include "shell/window.hpp"

namespace talvo {

// The destinations given to downloads that have not yet finished or failed.
// Their files appear only once the web view gets to them, so the file system
// alone cannot tell that two downloads started together want one name.
// Main thread only.
class DownloadsInFlight {
 public:
  // Whether a download saved at `path` would share a file, its own or the
  // web view's partial file beside it, with a download under way.
  bool holds(const std::filesystem::path& path) const;
  void add(const std::filesystem::path& path);
  // Ends one hold on `path`; a path held twice stays held once.
  void remove(const std::filesystem::path& path);

 private:
  std::multiset<std::filesystem::path> paths_;
};

// The main window's download handler. A requested download gets its
// destination in `download_folder` (made if missing) under the plain file
// name of the web view's suggestion, made unique by unique_download_path,
// and holds it until its finished event; when every name is taken, so that
// the destination exists or is held, it is refused (false). Without a
// download folder (no home folder is known) the folder the web view would
// save in on its own, as the shell names it, is used in its place, names and
// holds alike; when the shell names none either, the suggestion is left as
// it is, for the web view to place where it would on its own.
bool on_download(const std::optional<std::filesystem::path>& download_folder, DownloadsInFlight& in_flight,
                 shell::Window& window, shell::DownloadEvent& event);

// Where a download proposed at `proposed` is saved inside `folder`: the
// proposed file name when it is free, else "stem (n).ext" for the first free
// n from 2 to 999, else the plain name again. A name is taken when it or the
// web view's partial file for it exists as anything (a link to nothing
// included), or a download in flight holds it. A name too long for the
// folder's file system is first shortened, keeping its extension, so that
// every numbered name and partial file fit as well.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                           const DownloadsInFlight& in_flight = {});

}  // namespace talvo
