// Download destinations: the proposed file name in the user's download
// folder, or "stem (n).ext" for the first free n from 2 to 999. Only the file
// system is consulted, afresh for each request; an existing file is never
// removed or replaced here.
#include <string>
#include <system_error>

#include "lib/handlers.hpp"
#include "lib/json_string.hpp"

namespace talvo {

namespace {

constexpr std::string_view default_download_name = "Talvo download";
constexpr int download_suffix_max = 999;

// Free when its metadata (symbolic links followed) cannot be read.
bool is_free(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return static_cast<bool>(ec);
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

}  // namespace

std::filesystem::path unique_download_path(const std::filesystem::path& folder,
                                           const std::filesystem::path& proposed) {
  std::string name = proposed.filename().native();
  // "." and ".." would name the folder or its parent rather than a file.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = default_download_name;

  const std::filesystem::path candidate = folder / name;
  if (is_free(candidate)) return candidate;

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
    if (is_free(p)) return p;
  }
  // Every number is taken: the plain name, which exists. The web view does
  // not overwrite it, so that download fails rather than replacing a file.
  return candidate;
}

bool on_download(const std::optional<std::filesystem::path>& download_folder, shell::Window& /*window*/,
                 shell::DownloadEvent& event) {
  if (event.kind != shell::DownloadEvent::Kind::requested || !download_folder) return true;
  event.destination = unique_download_path(*download_folder, event.destination);
  return true;
}

}  // namespace talvo
