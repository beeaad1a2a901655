// Staging folders and the sweep of those left behind. The marker is locked
// with flock(2) by whoever uses the folder: the kernel lets the lock go when
// that process ends in any way, so a marker that can be locked belongs to no
// running installation, and the folder may go.
#include "updater/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "updater/install.hpp"

namespace talvo::updater {

namespace fs = std::filesystem;

namespace {

std::string marker_text(std::string_view identifier) { return std::string(identifier) + "\n"; }

bool is_staging_name(std::string_view name) {
  if (name.size() != staging_prefix.size() + 6 || name.substr(0, staging_prefix.size()) != staging_prefix) return false;
  for (char c : name.substr(staging_prefix.size())) {
    if (!is_ascii_alpha(static_cast<unsigned char>(c)) && !is_ascii_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Error failed(std::string_view what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

}  // namespace

Result<StagingFolder> StagingFolder::create(InstallOps& ops, const fs::path& parent, std::string_view identifier) {
  auto made = ops.make_temp_dir(parent, staging_prefix);
  if (!made) return made.error();
  // From here on the folder goes again whatever fails.
  StagingFolder folder(ops, *made);
  // The marker is written and locked under a draft name that the sweep does
  // not look at, then renamed: a marker seen under its own name was locked
  // before it appeared.
  const fs::path marker = folder.path_ / staging_marker;
  const fs::path draft = folder.path_ / (std::string(staging_marker) + ".new");
  UniqueFd fd(::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed("the staging folder cannot be marked");
  if (::flock(fd.get(), LOCK_EX) != 0) return failed("the staging folder cannot be locked");
  if (!write_all(fd.get(), marker_text(identifier)) || ::rename(draft.c_str(), marker.c_str()) != 0)
    return failed("the staging folder cannot be marked");
  folder.lock_ = std::move(fd);
  if (::mkdir(folder.content().c_str(), 0700) != 0) return failed("the staging folder cannot be prepared");
  return folder;
}

StagingFolder::StagingFolder(StagingFolder&& o) noexcept
    : ops_(o.ops_), path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}

StagingFolder::~StagingFolder() {
  // Removed while still locked, so no sweep takes it for a leftover midway.
  if (!path_.empty()) ops_->remove_all(path_);
}

std::size_t sweep_stale_staging(const fs::path& parent, std::string_view identifier) {
  std::error_code ec;
  std::vector<fs::path> candidates;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    if (is_staging_name(entry.path().filename().string())) candidates.push_back(entry.path());
  }
  const uid_t me = ::geteuid();
  const std::string want = marker_text(identifier);
  const std::string marker_name(staging_marker);
  std::size_t removed = 0;
  for (const fs::path& path : candidates) {
    struct stat st {};
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != me) continue;
    UniqueFd marker(::openat(dir.get(), marker_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!marker || ::fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
        st.st_size != static_cast<off_t>(want.size()))
      continue;
    // Locked: an installation is using it.
    if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::string text(want.size(), '\0');
    if (::pread(marker.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) || text != want)
      continue;
    fs::remove_all(path, ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace talvo::updater
