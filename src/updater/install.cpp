// Putting a verified update in place of the installed bundle. The archive is
// unpacked into a fresh folder beside the bundle and the two folders are
// swapped in one rename; where the filesystem cannot swap, the bundle is
// moved aside, the new one moved in, and the old one moved back on failure.
// When the user may not write the bundle's parent folder, a fixed shell text
// run through pkexec does the moves with the paths as separate arguments.
// Both the installed folder and the new one must carry the application
// folder's marker: the installed folder may sit in a shared prefix, and only
// a folder that is wholly this program's may ever be swapped out and removed.
#include <fcntl.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fatal.hpp"
#include "updater/install.hpp"

#include "base/crypto.hpp"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

extern char** environ;

namespace talvo::updater {

namespace fs = std::filesystem;

// ---- Real operations -------------------------------------------------------

bool InstallOps::writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

Result<fs::path> InstallOps::make_temp_dir(const fs::path& dir, std::string_view prefix) {
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error{std::string(std::strerror(errno))};
  return fs::path(tmpl);
}

Status InstallOps::extract(std::string_view archive, const fs::path& dest) {
  return extract_update_archive(archive, dest, limits);
}

int InstallOps::set_mode(const fs::path& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0 ? 0 : errno; }

int InstallOps::exchange(const fs::path& a, const fs::path& b) {
  // The syscall directly: not every C library of our targets wraps renameat2.
  long r = ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  return r == 0 ? 0 : errno;
}

int InstallOps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int InstallOps::remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

int InstallOps::touch(const fs::path& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 ? 0 : errno; }

Result<int> InstallOps::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"nothing to run"};
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0) return Error{argv[0] + " could not be started: " + std::strerror(err)};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{argv[0] + " could not be waited for: " + std::strerror(errno)};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Error{argv[0] + " ended abnormally"};
}

std::string InstallOps::random_suffix() {
  crypto_ready();
  unsigned char bytes[6];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// ---- Application folder marker --------------------------------------------

Result<AppFolderMark> read_app_folder_marker(const fs::path& folder) {
  const fs::path file = folder / app_folder_marker;
  const std::string in_folder = " in " + folder.string();
  auto refuse = [&](std::string_view why) {
    return Error{"the marker " + std::string(app_folder_marker) + in_folder + " " + std::string(why)};
  };
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Error{"there is no " + std::string(app_folder_marker) + in_folder};
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  // A marker is a few dozen bytes; anything large is not ours.
  if (st.st_size > 4096) return refuse("is too large");
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return refuse("cannot be read");
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return refuse("is not a JSON object");
  auto id = value.find("identifier");
  auto version = value.find("version");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return refuse("has no identifier");
  if (version == value.end() || !version->is_string()) return refuse("has no version");
  return AppFolderMark{id->get<std::string>(), version->get<std::string>()};
}

// ---- The administrator step ----------------------------------------------

std::string_view privileged_install_script() {
  // $1 new bundle (readable unpack folder), $2 installed bundle, $3 staging
  // name and $4 aside name, both beside $2. The copy makes the files root's
  // with the archive's modes; the moves keep the old bundle until the new one
  // is in place and put it back when the move in fails.
  return R"SH(set -u
new=$1 bundle=$2 staged=$3 aside=$4
if [ -e "$staged" ] || [ -h "$staged" ] || [ -e "$aside" ] || [ -h "$aside" ]; then exit 3; fi
/bin/cp -R --no-dereference --preserve=mode,timestamps,links -T -- "$new" "$staged" || { /bin/rm -rf -- "$staged"; exit 3; }
/bin/mv -T -- "$bundle" "$aside" || { /bin/rm -rf -- "$staged"; exit 4; }
if ! /bin/mv -T -- "$staged" "$bundle"; then
  /bin/mv -T -- "$aside" "$bundle" || exit 6
  /bin/rm -rf -- "$staged"
  exit 5
fi
/bin/rm -rf -- "$aside"
/bin/touch -c -- "$bundle"
exit 0
)SH";
}

// ---- Installer -------------------------------------------------------------

namespace {

Error failed(std::string_view what, int err) { return Error{std::string(what) + ": " + std::strerror(err)}; }

}  // namespace

Installer::Installer(std::shared_ptr<InstallOps> ops) : ops_(ops ? std::move(ops) : std::make_shared<InstallOps>()) {}

Status Installer::install(std::string_view archive, const fs::path& bundle_in, const std::optional<std::string>& executable) {
  std::error_code ec;
  fs::path bundle = fs::canonical(bundle_in, ec);
  if (ec || !fs::is_directory(bundle, ec)) return Error{"the installed application folder was not found: " + bundle_in.string()};
  if (bundle == bundle.root_path()) return Error{"the installed application folder cannot be the root folder"};
  // A program started from its build folder would have the whole build tree
  // swapped out and deleted; only an installed copy is ever replaced.
  for (const char* mark : {"CMakeCache.txt", "build.ninja", "Makefile"}) {
    if (fs::exists(bundle / mark, ec))
      return Error{"the program runs from a build folder, not an installed copy: " + bundle.string()};
  }
  auto mark = read_app_folder_marker(bundle);
  if (!mark) return Error{"the installed folder is not a Talvo application folder: " + mark.error().message};
  identifier_ = mark->identifier;
  if (ops_->writable(bundle.parent_path())) return install_as_user(archive, bundle, executable);
  return install_as_admin(archive, bundle, executable);
}

Result<Installer::Unpacked> Installer::unpack(std::string_view archive, const fs::path& dir, std::string_view prefix,
                                              std::string_view unmade, const fs::path& bundle,
                                              const std::optional<std::string>& executable) {
  auto temp = ops_->make_temp_dir(dir, prefix);
  if (!temp) return Error{std::string(unmade) + temp.error().message};
  auto root = unpack_into(archive, *temp, bundle, executable);
  if (!root) {
    ops_->remove_all(*temp);
    return root.error();
  }
  return Unpacked{*temp, *root};
}

Result<fs::path> Installer::unpack_into(std::string_view archive, const fs::path& temp, const fs::path& bundle,
                                        const std::optional<std::string>& executable) {
  if (Status st = ops_->extract(archive, temp); !st) return Error{"the update could not be unpacked: " + st.error().message};

  // One top-level folder is the bundle folder itself; anything else is the
  // bundle's content (a bundle holds its program, so it is never a lone folder).
  fs::path root = temp;
  std::error_code ec;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(temp, ec)) top.push_back(e.path());
  if (ec) return Error{"the unpacked update cannot be read: " + ec.message()};
  if (top.size() == 1 && fs::symlink_status(top[0], ec).type() == fs::file_type::directory) root = top[0];

  // The new folder must be this program's application folder too: the swap
  // puts it where the marker promised a folder of ours.
  auto mark = read_app_folder_marker(root);
  if (!mark) return Error{"the update is not a Talvo application folder: " + mark.error().message};
  if (mark->identifier != identifier_)
    return Error{"the update is the application folder of " + mark->identifier + ", not of " + identifier_};
  if (executable) {
    fs::path program = root / *executable;
    if (fs::symlink_status(program, ec).type() != fs::file_type::regular)
      return Error{"the update does not hold the program " + *executable};
  }
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0) return failed("the installed application folder cannot be read", errno);
  // The unpack folder was made private (0700); the bundle keeps its own mode.
  if (int e = ops_->set_mode(root, st.st_mode & 07777); e != 0) return failed("the new bundle's mode cannot be set", e);
  return root;
}

Status Installer::install_as_user(std::string_view archive, const fs::path& bundle,
                                  const std::optional<std::string>& executable) {
  const fs::path parent = bundle.parent_path();
  auto unpacked = unpack(archive, parent, ".talvo-update-", "the unpack folder cannot be made beside the bundle: ",
                         bundle, executable);
  if (!unpacked) return unpacked.error();
  const fs::path& temp = unpacked->temp;
  const fs::path& root = unpacked->root;

  int e = ops_->exchange(root, bundle);
  if (e == 0) {
    // The old bundle now sits where the new one was unpacked. Leftovers of a
    // failed removal cost space only; the update itself is in place.
    ops_->remove_all(temp);
    ops_->touch(bundle);
    return {};
  }
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
    ops_->remove_all(temp);
    return failed("the new version could not be swapped in", e);
  }

  // No atomic swap on this filesystem: aside, in, and back on failure. The
  // aside name is a fresh empty folder, which rename(2) replaces.
  auto aside = ops_->make_temp_dir(parent, ".talvo-previous-");
  if (!aside) {
    ops_->remove_all(temp);
    return Error{"the installed version cannot be moved aside: " + aside.error().message};
  }
  if (int e2 = ops_->rename(bundle, *aside); e2 != 0) {
    ops_->remove_all(temp);
    ops_->remove_all(*aside);
    return failed("the installed version cannot be moved aside", e2);
  }
  if (int e3 = ops_->rename(root, bundle); e3 != 0) {
    ops_->remove_all(temp);
    if (int e4 = ops_->rename(*aside, bundle); e4 != 0)
      return Error{"the new version could not be moved in (" + std::string(std::strerror(e3)) +
                   ") and the previous version could not be put back (" + std::strerror(e4) +
                   "); it was left at " + aside->string()};
    return failed("the new version could not be moved in", e3);
  }
  ops_->remove_all(*aside);
  ops_->remove_all(temp);
  ops_->touch(bundle);
  return {};
}

Status Installer::install_as_admin(std::string_view archive, const fs::path& bundle,
                                   const std::optional<std::string>& executable) {
  // The bundle's parent is closed to this user, so the archive is unpacked
  // in the user's own temporary folder and copied over by the root step.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  auto unpacked = unpack(archive, tmp, "talvo-update-", "the unpack folder cannot be made: ", bundle, executable);
  if (!unpacked) return unpacked.error();
  // Root must be able to read the unpacked tree; it can, whatever the modes.
  const std::string suffix = ops_->random_suffix();
  const fs::path parent = bundle.parent_path();
  const fs::path staged = parent / (".talvo-update-" + suffix);
  const fs::path aside = parent / (".talvo-previous-" + suffix);
  auto status = ops_->run({"pkexec", "/bin/sh", "-c", std::string(privileged_install_script()), "talvo-update",
                           unpacked->root.string(), bundle.string(), staged.string(), aside.string()});
  ops_->remove_all(unpacked->temp);
  if (!status) return Error{"administrator rights could not be asked for: " + status.error().message};
  switch (*status) {
    case 0:
      return {};
    case privileged_copy_failed:
      return Error{"the new version could not be copied beside the installed one"};
    case privileged_move_aside_failed:
      return Error{"the installed version could not be moved aside"};
    case privileged_move_in_failed:
      return Error{"the new version could not be moved in; the installed version was put back"};
    case privileged_restore_failed:
      return Error{"the new version could not be moved in and the previous version could not be put back; it was "
                   "left at " +
                   aside.string()};
    case 126:
    case 127:
      return Error{"administrator rights were refused"};
    default:
      return Error{"the administrator step failed with status " + std::to_string(*status)};
  }
}

}  // namespace talvo::updater
