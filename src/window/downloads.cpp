// Download destinations: the proposed file name in the user's download
// folder, or "stem (n).ext" for the first free n from 2 to 999. The file
// system is consulted afresh for each request, together with the names held
// by downloads still under way; an existing file is never removed or replaced
// here, and a destination that is taken is refused rather than handed out.
#include "window/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include "base/text.hpp"

namespace talvo {

namespace {

constexpr std::string_view default_download_name = "Talvo download";
constexpr int download_suffix_max = 999;
// The web view writes a download to a partial file beside its destination,
// keeping a backup of one it finds there, and renames it into place at the
// end; both names belong to the download while it runs.
constexpr std::array<std::string_view, 2> partial_suffixes = {".wkdownload", ".wkdownload~"};
// Room a name leaves for what may be added to it: the longest number and
// the longest partial-file suffix.
constexpr size_t name_headroom = std::string_view(" (999)").size() + partial_suffixes[1].size();
// The least a shortened name keeps, whatever the file system says.
constexpr size_t shortest_limit = 16;

// The files a download saved at `p` occupies: the destination and its
// partial files.
std::array<std::filesystem::path, 3> occupied_by(const std::filesystem::path& p) {
  return {p, p.native() + std::string(partial_suffixes[0]), p.native() + std::string(partial_suffixes[1])};
}

// A file, directory or link of any kind, a link to nothing included: the web
// view fails on each. A name that cannot be examined counts as free.
bool exists_as_anything(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Free when neither the path nor its partial files exist as anything and no
// download under way holds it.
bool is_free(const std::filesystem::path& p, const DownloadsInFlight& in_flight) {
  if (in_flight.holds(p)) return false;
  for (const auto& file : occupied_by(p))
    if (exists_as_anything(file)) return false;
  return true;
}

// The longest file name the folder's file system takes. The folder may not
// exist yet (the shell makes it), so the nearest existing parent answers.
size_t name_max(const std::filesystem::path& folder) {
  std::filesystem::path at = folder;
  for (;;) {
    errno = 0;
    const long n = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (n > 0) return static_cast<size_t>(n);
    if (errno != ENOENT || at == at.parent_path()) return NAME_MAX;
    at = at.parent_path();
  }
}

// At most `max` bytes of `text`, never splitting a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;  // set when the name has a "."
};

// The extension is what follows the last "."; a name whose only "." is its
// first character has none, and a trailing "." gives an empty one.
NameParts split_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// A name cut to `max` bytes: the stem is shortened and the extension kept,
// unless the extension alone would take most of the room.
std::string shorten_name(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  const NameParts parts = split_name(name);
  if (parts.extension && parts.extension->size() + 1 <= max / 2) {
    std::string out(utf8_prefix(parts.stem, max - parts.extension->size() - 1));
    out += '.';
    out += *parts.extension;
    return out;
  }
  return std::string(utf8_prefix(name, max));
}

// Makes `folder` and each missing parent, with the mode a user's own
// folders get (0755 before the umask). A fresh home may have no download
// folder yet, and without it every download would fail. A folder that cannot
// be made is left to the web view, whose download then fails.
void make_folder(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    (void)::mkdir(at.c_str(), 0755);
  }
}

}  // namespace

bool DownloadsInFlight::holds(const std::filesystem::path& path) const {
  const auto wanted = occupied_by(path);
  for (const auto& held : paths_)
    for (const auto& a : occupied_by(held))
      for (const auto& b : wanted)
        if (a == b) return true;
  return false;
}

void DownloadsInFlight::add(const std::filesystem::path& path) { paths_.insert(path); }

void DownloadsInFlight::remove(const std::filesystem::path& path) {
  if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
}

std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                           const DownloadsInFlight& in_flight) {
  std::string name = proposed.filename().native();
  // "." and ".." would name the folder or its parent rather than a file.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = default_download_name;
  // A name the file system refuses would save nothing at all.
  const size_t longest = name_max(folder);
  name = shorten_name(name, longest > name_headroom + shortest_limit ? longest - name_headroom : shortest_limit);

  const std::filesystem::path candidate = folder / name;
  if (is_free(candidate, in_flight)) return candidate;

  const NameParts parts = split_name(name);
  const std::string_view stem = parts.stem.empty() ? default_download_name : parts.stem;
  std::string extension_text;
  if (parts.extension) extension_text = "." + std::string(*parts.extension);

  for (int n = 2; n <= download_suffix_max; ++n) {
    std::string numbered(stem);
    numbered += " (";
    numbered += std::to_string(n);
    numbered += ")";
    numbered += extension_text;
    std::filesystem::path p = folder / numbered;
    if (is_free(p, in_flight)) return p;
  }
  // Every number is taken: the plain name, which is taken too, so that the
  // download is refused rather than replacing a file.
  return candidate;
}

bool on_download(const std::optional<std::filesystem::path>& download_folder, DownloadsInFlight& in_flight,
                 shell::Window& /*window*/, shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::finished) {
    // Finished or failed, its name is the file system's business again. A
    // download that held nothing lets go of nothing.
    in_flight.remove(event.destination);
    return true;
  }
  // With no home folder there is no download folder of the user's, but the
  // web view still saves in a folder of its own choosing, where downloads of
  // one name would fail on each other's files (and the web view then deletes
  // the file it failed on): the same names and holds are kept there.
  std::optional<std::filesystem::path> folder = download_folder;
  if (!folder && event.web_view_folder && event.web_view_folder->is_absolute()) folder = event.web_view_folder;
  if (!folder) return true;
  std::filesystem::path destination = unique_download_path(*folder, event.destination, in_flight);
  make_folder(*folder);
  // Only once every number is taken can the name handed back exist or be
  // held: two downloads given one file would have the second fail on the
  // first's file, and an existing file would be lost to a failed download.
  if (exists_as_anything(destination) || in_flight.holds(destination)) return false;
  in_flight.add(destination);
  event.destination = std::move(destination);
  return true;
}

}  // namespace talvo
