// Installing an update: the marker that makes a folder this program's
// application folder, the filesystem and process steps (replaceable by
// tests), and the installer that swaps the new bundle in as the user or,
// where the user may not write, through one administrator step. A failed
// installation leaves the installed bundle in place, or names where it was left.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Unpacks with `limits`.
  virtual Status extract(std::string_view archive, const std::filesystem::path& dest);
  virtual int set_mode(const std::filesystem::path& path, mode_t mode);
  // Swaps two paths in one step (renameat2 with RENAME_EXCHANGE).
  virtual int exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  // rename(2): replaces an empty folder at `to`.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int remove_all(const std::filesystem::path& path);
  // Sets the access and modification times to now.
  virtual int touch(const std::filesystem::path& path);
  // Runs argv (argv[0] looked up in PATH) and waits: its exit status, or an
  // error when it could not be started or was killed.
  virtual Result<int> run(const std::vector<std::string>& argv);
  // A random suffix for names made by the administrator step.
  virtual std::string random_suffix();

  UnpackLimits limits;
};

// What the administrator step's exit statuses mean (besides 0).
inline constexpr int privileged_copy_failed = 3;
inline constexpr int privileged_move_aside_failed = 4;
inline constexpr int privileged_move_in_failed = 5;
inline constexpr int privileged_restore_failed = 6;

// The fixed shell text run by `pkexec /bin/sh -c`; its paths arrive as
// positional parameters ($1 new bundle, $2 installed bundle, $3 staging
// name, $4 aside name), never inside the text.
std::string_view privileged_install_script();

class Installer {
 public:
  explicit Installer(std::shared_ptr<InstallOps> ops = nullptr);

  // Replaces the folder `bundle` with the content of `archive`. `bundle`
  // must carry the application folder's marker, and so must the new bundle,
  // with the same identifier. When `executable` is given, the new bundle must
  // hold a file of that name. The archive may hold the bundle's content, or
  // one top-level folder whose content is the bundle (a bundle holds its
  // program, a file, so a lone top-level folder can only be the bundle
  // folder itself).
  Status install(std::string_view archive, const std::filesystem::path& bundle,
                 const std::optional<std::string>& executable = std::nullopt);

 private:
  Status install_as_user(std::string_view archive, const std::filesystem::path& bundle,
                         const std::optional<std::string>& executable);
  Status install_as_admin(std::string_view archive, const std::filesystem::path& bundle,
                          const std::optional<std::string>& executable);
  // An update unpacked into a private folder of its own, and the new bundle
  // folder inside it.
  struct Unpacked {
    std::filesystem::path temp;
    std::filesystem::path root;
  };
  // Makes the private folder in `dir` (`unmade` opens the error when it
  // cannot be made) and unpacks there; on failure nothing is left behind.
  Result<Unpacked> unpack(std::string_view archive, const std::filesystem::path& dir, std::string_view prefix,
                          std::string_view unmade, const std::filesystem::path& bundle,
                          const std::optional<std::string>& executable);
  Result<std::filesystem::path> unpack_into(std::string_view archive, const std::filesystem::path& temp,
                                            const std::filesystem::path& bundle,
                                            const std::optional<std::string>& executable);
  std::string identifier_;  // the installed folder's, read by install()
  std::shared_ptr<InstallOps> ops_;
};

}  // namespace talvo::updater
