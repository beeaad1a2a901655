// Installing an update: the marker that makes a folder this program's
// application folder, the filesystem and process steps (replaceable by
// tests), the stop that the process's way out asks for, and the installer
// that swaps the new bundle in as the user or, where the user may not write,
// through the installed program run as the administrator. A failed
// installation leaves the installed bundle in place, or names where it was
// left; no staging folder outlives it.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "updater/archive.hpp"

namespace talvo::updater {

// The file at the top of an installed application folder that marks it as
// this program's own. The updater replaces a folder only when it carries the
// marker, and installs an archive only when the archive's folder carries one
// with the same identifier. Its content is a small JSON object:
// {"identifier": "...", "version": "..."}.
inline constexpr std::string_view app_folder_marker = "talvo-app.json";

struct AppFolderMark {
  std::string identifier;
  std::string version;
};

// Reads `folder`'s marker: a regular file (not a link), small, holding a JSON
// object with a non-empty `identifier` text and a `version` text. The error
// says why the folder is not an application folder.
Result<AppFolderMark> read_app_folder_marker(const std::filesystem::path& folder);

// The marker of the bundle that a (verified) update archive holds, read
// without unpacking it. The error says why the update is not an application
// folder.
Result<AppFolderMark> read_archive_marker(std::string_view archive, const std::atomic<bool>* stop = nullptr);

// Whether `folder`'s marker can be changed by root, or the user this process
// runs as, alone: owned by one of them and writable by no group or other
// user. Only then does its version say what is installed.
Status check_marker_held(const std::filesystem::path& folder);

// Whether the release `offered` is newer than `installed`; the error says
// it is not (or that a version cannot be read).
Status check_newer(std::string_view offered, std::string_view installed);

// Whether a (verified) update archive holds a release of `identifier` newer
// than `installed_version`, read from its marker without unpacking: what
// the administrator step refuses before anything is unpacked, and the
// program before it asks for consent.
Status check_offered_release(std::string_view archive, std::string_view identifier,
                             std::string_view installed_version, const std::atomic<bool>* stop = nullptr);

// Lets the process's way out stop the installations in progress and wait,
// with a bound, until each has removed its staging folder. An installation
// stops at the next entry or data block of its unpack, or before its swap;
// a swap already begun is finished.
class InstallStop {
 public:
  // Counts one installation as running for its life.
  class Running {
   public:
    explicit Running(InstallStop* stop) : stop_(stop) {}
    Running(Running&& o) noexcept : stop_(std::exchange(o.stop_, nullptr)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    InstallStop* stop_;
  };

  // Nothing when the stop was already asked for.
  std::optional<Running> begin();
  // Sets the flag only, so that a signal handler may call it.
  void request() noexcept { flag_.store(true); }
  bool requested() const noexcept { return flag_.load(); }
  const std::atomic<bool>& flag() const noexcept { return flag_; }
  // Asks every running installation to stop and waits up to `bound` until
  // all have ended; true when they did.
  bool stop_and_wait(std::chrono::milliseconds bound);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;
};

// How a program run by the installer ended: its exit status and what it
// wrote on its standard output (the start of it).
struct ProgramExit {
  int status = 0;
  std::string output;
};

// The filesystem and process operations of an installation, one virtual
// each so that tests can make any step fail. Calls returning int give 0 or
// an errno value.
class InstallOps {
 public:
  virtual ~InstallOps() = default;
  // Whether the current user may create and rename entries in `dir`.
  virtual bool writable(const std::filesystem::path& dir);
  // mkdtemp(dir / (prefix + "XXXXXX")).
  virtual Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& dir, std::string_view prefix);
  // Unpacks with `limits`; a set `stop` ends it early.
  virtual Status extract(std::string_view archive, const std::filesystem::path& dest, const std::atomic<bool>* stop);
  virtual int set_mode(const std::filesystem::path& path, mode_t mode);
  // Swaps two paths in one step (renameat2 with RENAME_EXCHANGE).
  virtual int exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  // rename(2): replaces an empty folder at `to`.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int remove_all(const std::filesystem::path& path);
  // Sets the access and modification times to now.
  virtual int touch(const std::filesystem::path& path);
  // Runs argv (argv[0] looked up in PATH) with the pieces of `input`, one
  // after the other, as its standard input: a sealed in-memory file that
  // nobody can change once written. Waits for it and gives its exit status
  // and output, or an error when it could not be started, was killed, or
  // `stop` was set meanwhile (then it is asked to end and no longer waited
  // for).
  virtual Result<ProgramExit> run(const std::vector<std::string>& argv, const std::vector<std::string_view>& input,
                                  const std::atomic<bool>* stop);

  UnpackLimits limits;
};

class Installer {
 public:
  // Without `stop`, the installation has one of its own that nobody sets.
  explicit Installer(std::shared_ptr<InstallOps> ops = nullptr, std::shared_ptr<InstallStop> stop = nullptr);

  // Replaces the folder `bundle` with the content of `archive`. `bundle`
  // must carry the application folder's marker, and so must the new bundle,
  // with the same identifier. When `executable` is given, the new bundle must
  // hold a file of that name. The archive may hold the bundle's content, or
  // one top-level folder whose content is the bundle (a bundle holds its
  // program, a file, so a lone top-level folder can only be the bundle
  // folder itself). Where the user may not write the bundle's parent, the
  // installed program `executable` does the same as the administrator
  // (through pkexec), from the archive and its `signature` (base64 of the
  // minisign file), which it verifies itself.
  Status install(std::string_view archive, const std::filesystem::path& bundle,
                 const std::optional<std::string>& executable = std::nullopt, std::string_view signature = {});

  // The same as the current user, never asking for more: the administrator
  // step's own installation, which its caller holds the step's lock for. It
  // installs only a release newer than the installed one, judged from a
  // marker that no one but root can change, once after the unpack and again
  // just before the swap: whoever can start that step chooses the archive,
  // and a genuine older release must not come back through an
  // administrator's consent. Whatever modes the archive gives, nothing it
  // installs is writable by a group or other users: folders 0755, files 0755
  // when the archive makes them executable, else 0644.
  Status install_here(std::string_view archive, const std::filesystem::path& bundle,
                      const std::optional<std::string>& executable);

 private:
  // The canonical path of the installed folder, once it proved to be an
  // installed application folder (its identifier kept in identifier_).
  Result<std::filesystem::path> installed_folder(const std::filesystem::path& bundle);
  Status swap_in(std::string_view archive, const std::filesystem::path& bundle,
                 const std::optional<std::string>& executable);
  Status install_as_admin(std::string_view archive, std::string_view signature, const std::filesystem::path& bundle,
                          const std::optional<std::string>& executable);
  // Checks the unpacked update in `content` and gives its bundle folder.
  Result<std::filesystem::path> new_bundle_in(const std::filesystem::path& content, const std::filesystem::path& bundle,
                                              const std::optional<std::string>& executable);
  // The administrator step's own rules: a trusted marker, newer releases
  // only, modes closed to groups and others.
  Status close_modes(const std::filesystem::path& root);
  Status check_still_newer(const std::filesystem::path& bundle) const;
  std::string identifier_;  // the installed folder's
  std::string version_;     // the installed folder's
  std::string offered_version_;  // the unpacked update's
  bool administrator_ = false;
  std::shared_ptr<InstallOps> ops_;
  std::shared_ptr<InstallStop> stop_;
};

}  // namespace talvo::updater
