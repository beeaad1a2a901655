// The staging folders an update is unpacked in: made beside the installed
// bundle under one naming, marked as this program's and locked while in use,
// removed when the installation ends; those that a process left behind
// (killed, or the machine went down) are swept before the next unpack.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace talvo::updater {

class InstallOps;

// ".talvo-update-" and the six characters mkdtemp draws.
inline constexpr std::string_view staging_prefix = ".talvo-update-";
// The file inside a staging folder that names the program it belongs to;
// whoever uses the folder holds a lock on it.
inline constexpr std::string_view staging_marker = ".talvo-staging";

class StagingFolder {
 public:
  // Makes `parent`/.talvo-update-XXXXXX (private to this user) through
  // `ops`, with the marker naming `identifier`, locked before its name
  // appears, and the empty folder `content()` to unpack into.
  static Result<StagingFolder> create(InstallOps& ops, const std::filesystem::path& parent,
                                      std::string_view identifier);

  StagingFolder(StagingFolder&& o) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // Removes the folder and everything in it, then lets the lock go.
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path content() const { return path_ / "content"; }

 private:
  StagingFolder(InstallOps& ops, std::filesystem::path path) : ops_(&ops), path_(std::move(path)) {}

  InstallOps* ops_;
  std::filesystem::path path_;
  UniqueFd lock_;
};

// Removes the staging folders in `parent` that a process of this program
// left: named as ours, real folders owned by this user, holding a marker
// that is a file of this user's naming `identifier`, and locked by no
// running installation. Anything else there is left alone. Gives how many
// were removed.
std::size_t sweep_stale_staging(const std::filesystem::path& parent, std::string_view identifier);

}  // namespace talvo::updater
