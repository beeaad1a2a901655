// Putting a verified update in place of the installed bundle. The archive is
// unpacked into a staging folder beside the bundle and the two folders are
// swapped in one rename; where the filesystem cannot swap, the bundle is
// moved aside, the new one moved in, and the old one moved back on failure.
// When the user may not write the bundle's parent folder, the installed
// program itself is run through pkexec and does the same, as root, from the
// archive and signature it reads on its standard input and verifies itself.
// Both the installed folder and the new one must carry the application
// folder's marker: the installed folder may sit in a shared prefix, and only
// a folder that is wholly this program's may ever be swapped out and removed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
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

#include "base/unique_fd.hpp"
#include "config/semver.hpp"
#include "updater/install.hpp"
#include "updater/privileged.hpp"
#include "updater/staging.hpp"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

extern char** environ;

namespace talvo::updater {

namespace fs = std::filesystem;

// ---- Stopping ----------------------------------------------------------------

InstallStop::Running::~Running() {
  if (!stop_) return;
  std::lock_guard lk(stop_->mu_);
  if (--stop_->running_ == 0) stop_->ended_.notify_all();
}

std::optional<InstallStop::Running> InstallStop::begin() {
  std::lock_guard lk(mu_);
  if (requested()) return std::nullopt;
  ++running_;
  return Running(this);
}

bool InstallStop::stop_and_wait(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  request();
  return ended_.wait_for(lk, bound, [this] { return running_ == 0; });
}

// ---- Real operations -------------------------------------------------------

bool InstallOps::writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

Result<fs::path> InstallOps::make_temp_dir(const fs::path& dir, std::string_view prefix) {
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error{std::string(std::strerror(errno))};
  return fs::path(tmpl);
}

Status InstallOps::extract(std::string_view archive, const fs::path& dest, const std::atomic<bool>* stop) {
  return extract_update_archive(archive, dest, limits, stop);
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

namespace {

// The input as a sealed in-memory file at its start: whoever else could
// reach it (a process of the same user, through /proc) can read it but not
// change it.
Result<UniqueFd> sealed_input(const std::vector<std::string_view>& input) {
  UniqueFd fd(::memfd_create("talvo-update-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return Error{std::string("the request cannot be held: ") + std::strerror(errno)};
  for (std::string_view piece : input) {
    if (!write_all(fd.get(), piece))
      return Error{std::string("the request cannot be written: ") + std::strerror(errno)};
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return Error{std::string("the request cannot be sealed: ") + std::strerror(errno)};
  return fd;
}

}  // namespace

Result<ProgramExit> InstallOps::run(const std::vector<std::string>& argv, const std::vector<std::string_view>& input,
                                    const std::atomic<bool>* stop) {
  if (argv.empty()) return Error{"nothing to run"};
  auto in = sealed_input(input);
  if (!in) return in.error();
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error{std::string("no pipe: ") + std::strerror(errno)};
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  pid_t pid = 0;
  int err = stop && stop->load() ? ECANCELED : ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err == ECANCELED) return Error{"the program is ending"};
  if (err != 0) return Error{argv[0] + " could not be started: " + std::strerror(err)};
  out_write.reset();

  // Its output until it closes it, watching for the stop meanwhile.
  ProgramExit exit;
  char buf[4096];
  for (;;) {
    if (stop && stop->load()) {
      // Ending the consent prompt ends the request; once the step runs as
      // root it is out of reach and finishes, or cleans up, on its own.
      ::kill(pid, SIGTERM);
      return Error{"the program is ending"};
    }
    pollfd p{out_read.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return Error{std::string("the output cannot be read: ") + std::strerror(errno)};
    if (ready <= 0) continue;
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (exit.output.size() < 64 * 1024) exit.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{argv[0] + " could not be waited for: " + std::strerror(errno)};
  }
  if (!WIFEXITED(status)) return Error{argv[0] + " ended abnormally"};
  exit.status = WEXITSTATUS(status);
  return exit;
}

// ---- Application folder marker --------------------------------------------

namespace {

// Why the marker found `where` ("in <folder>", "in the update") is none.
Error marker_error(const std::string& where, std::string_view why) {
  return Error{"the marker " + std::string(app_folder_marker) + " " + where + " " + std::string(why)};
}

// A marker's text, read from `where`.
Result<AppFolderMark> parse_app_folder_marker(std::string_view text, const std::string& where) {
  auto refuse = [&](std::string_view why) { return marker_error(where, why); };
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return refuse("is not a JSON object");
  auto id = value.find("identifier");
  auto version = value.find("version");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return refuse("has no identifier");
  if (version == value.end() || !version->is_string()) return refuse("has no version");
  return AppFolderMark{id->get<std::string>(), version->get<std::string>()};
}

// A marker is a few dozen bytes; anything large is not ours.
constexpr std::size_t max_marker_size = 4096;

}  // namespace

Result<AppFolderMark> read_app_folder_marker(const fs::path& folder) {
  const fs::path file = folder / app_folder_marker;
  const std::string in_folder = "in " + folder.string();
  auto refuse = [&](std::string_view why) { return marker_error(in_folder, why); };
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Error{"there is no " + std::string(app_folder_marker) + " " + in_folder};
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (static_cast<std::size_t>(st.st_size) > max_marker_size) return refuse("is too large");
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return refuse("cannot be read");
  return parse_app_folder_marker(text, in_folder);
}

Result<AppFolderMark> read_archive_marker(std::string_view archive, const std::atomic<bool>* stop) {
  auto text = read_bundle_file(archive, app_folder_marker, max_marker_size, stop);
  if (!text) return Error{"the update is not a Talvo application folder: " + text.error().message};
  if (!*text)
    return Error{"the update is not a Talvo application folder: there is no " + std::string(app_folder_marker) +
                 " in it"};
  auto mark = parse_app_folder_marker(**text, "in the update");
  if (!mark) return Error{"the update is not a Talvo application folder: " + mark.error().message};
  return mark;
}

Status check_marker_held(const fs::path& folder) {
  const fs::path file = folder / app_folder_marker;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error{"there is no " + std::string(app_folder_marker) + " in " + folder.string()};
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error{"others may change " + file.string() + ", so the installed version is not known"};
  return {};
}

Status check_newer(std::string_view offered, std::string_view installed) {
  auto installed_version = config::SemVer::parse(installed);
  auto offered_version = config::SemVer::parse(offered);
  if (!installed_version || !offered_version || !(*offered_version > *installed_version))
    return Error{"the update (" + std::string(offered) + ") is not newer than the installed version (" +
                 std::string(installed) + ")"};
  return {};
}

Status check_offered_release(std::string_view archive, std::string_view identifier,
                             std::string_view installed_version, const std::atomic<bool>* stop) {
  auto offered = read_archive_marker(archive, stop);
  if (!offered) return offered.error();
  if (offered->identifier != identifier)
    return Error{"the update is the application folder of " + offered->identifier + ", not of " +
                 std::string(identifier)};
  return check_newer(offered->version, installed_version);
}

// ---- Installer -------------------------------------------------------------

namespace {

Error failed(std::string_view what, int err) { return Error{std::string(what) + ": " + std::strerror(err)}; }

}  // namespace

Installer::Installer(std::shared_ptr<InstallOps> ops, std::shared_ptr<InstallStop> stop)
    : ops_(ops ? std::move(ops) : std::make_shared<InstallOps>()),
      stop_(stop ? std::move(stop) : std::make_shared<InstallStop>()) {}

Result<fs::path> Installer::installed_folder(const fs::path& bundle_in) {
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
  if (administrator_) {
    if (Status st = check_marker_held(bundle); !st) return st.error();
  }
  identifier_ = mark->identifier;
  version_ = mark->version;
  return bundle;
}

Status Installer::install(std::string_view archive, const fs::path& bundle_in,
                          const std::optional<std::string>& executable, std::string_view signature) {
  auto bundle = installed_folder(bundle_in);
  if (!bundle) return bundle.error();
  if (ops_->writable(bundle->parent_path())) return swap_in(archive, *bundle, executable);
  return install_as_admin(archive, signature, *bundle, executable);
}

Status Installer::install_here(std::string_view archive, const fs::path& bundle_in,
                               const std::optional<std::string>& executable) {
  administrator_ = true;
  auto bundle = installed_folder(bundle_in);
  if (!bundle) return bundle.error();
  return swap_in(archive, *bundle, executable);
}

Result<fs::path> Installer::new_bundle_in(const fs::path& content, const fs::path& bundle,
                                          const std::optional<std::string>& executable) {
  // One top-level folder is the bundle folder itself; anything else is the
  // bundle's content (a bundle holds its program, so it is never a lone folder).
  fs::path root = content;
  std::error_code ec;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(content, ec)) top.push_back(e.path());
  if (ec) return Error{"the unpacked update cannot be read: " + ec.message()};
  if (top.size() == 1 && fs::symlink_status(top[0], ec).type() == fs::file_type::directory) root = top[0];

  // The new folder must be this program's application folder too: the swap
  // puts it where the marker promised a folder of ours.
  auto mark = read_app_folder_marker(root);
  if (!mark) return Error{"the update is not a Talvo application folder: " + mark.error().message};
  if (mark->identifier != identifier_)
    return Error{"the update is the application folder of " + mark->identifier + ", not of " + identifier_};
  offered_version_ = mark->version;
  if (administrator_) {
    if (Status st = check_newer(offered_version_, version_); !st) return st.error();
    if (Status st = close_modes(root); !st) return st.error();
  }
  if (executable) {
    fs::path program = root / *executable;
    if (fs::symlink_status(program, ec).type() != fs::file_type::regular)
      return Error{"the update does not hold the program " + *executable};
  }
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0) return failed("the installed application folder cannot be read", errno);
  // The staging folder was made private (0700); the bundle keeps its own
  // mode (which the administrator step found closed to others already).
  const mode_t mode = st.st_mode & (administrator_ ? 0755 : 07777);
  if (int e = ops_->set_mode(root, mode); e != 0) return failed("the new bundle's mode cannot be set", e);
  return root;
}

Status Installer::close_modes(const fs::path& root) {
  // The staging folder is root's alone (0700) while this runs, so the modes
  // the archive gave are never open to anyone in the meantime.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (stop_->requested()) return Error{"the program is ending"};
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return failed("the unpacked update cannot be read", errno);
    mode_t mode = 0;
    if (S_ISDIR(st.st_mode))
      mode = 0755;
    else if (S_ISREG(st.st_mode))
      mode = (st.st_mode & 0111) ? 0755 : 0644;
    else
      continue;  // links carry no mode of their own
    if (int e = ops_->set_mode(it->path(), mode); e != 0) return failed("an unpacked file's mode cannot be set", e);
  }
  if (ec) return Error{"the unpacked update cannot be read: " + ec.message()};
  return {};
}

Status Installer::check_still_newer(const fs::path& bundle) const {
  // Under the step's lock nothing but root changes the marker; read afresh
  // all the same, so that what the swap replaces is what was compared.
  auto mark = read_app_folder_marker(bundle);
  if (!mark) return Error{"the installed folder is not a Talvo application folder: " + mark.error().message};
  if (Status st = check_marker_held(bundle); !st) return st;
  return check_newer(offered_version_, mark->version);
}

Status Installer::swap_in(std::string_view archive, const fs::path& bundle,
                          const std::optional<std::string>& executable) {
  auto running = stop_->begin();
  if (!running) return Error{"the program is ending"};
  const fs::path parent = bundle.parent_path();
  // Leftovers of an unpack that a killed process could not clean away.
  sweep_stale_staging(parent, identifier_);
  auto staging = StagingFolder::create(*ops_, parent, identifier_);
  if (!staging) return Error{"the unpack folder cannot be made beside the bundle: " + staging.error().message};
  if (Status st = ops_->extract(archive, staging->content(), &stop_->flag()); !st)
    return Error{"the update could not be unpacked: " + st.error().message};
  auto root = new_bundle_in(staging->content(), bundle, executable);
  if (!root) return root.error();
  // The last point at which the process's way out may still call it off.
  if (stop_->requested()) return Error{"the program is ending"};
  if (administrator_) {
    if (Status st = check_still_newer(bundle); !st) return st;
  }

  int e = ops_->exchange(*root, bundle);
  if (e == 0) {
    // The old bundle now sits in the staging folder, which goes with it.
    // Leftovers of a failed removal cost space only; the update itself is
    // in place.
    ops_->touch(bundle);
    return {};
  }
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return failed("the new version could not be swapped in", e);

  // No atomic swap on this filesystem: aside, in, and back on failure. The
  // aside name is a fresh empty folder, which rename(2) replaces.
  auto aside = ops_->make_temp_dir(parent, ".talvo-previous-");
  if (!aside) return Error{"the installed version cannot be moved aside: " + aside.error().message};
  if (int e2 = ops_->rename(bundle, *aside); e2 != 0) {
    ops_->remove_all(*aside);
    return failed("the installed version cannot be moved aside", e2);
  }
  if (int e3 = ops_->rename(*root, bundle); e3 != 0) {
    if (int e4 = ops_->rename(*aside, bundle); e4 != 0)
      return Error{"the new version could not be moved in (" + std::string(std::strerror(e3)) +
                   ") and the previous version could not be put back (" + std::strerror(e4) +
                   "); it was left at " + aside->string()};
    return failed("the new version could not be moved in", e3);
  }
  ops_->remove_all(*aside);
  ops_->touch(bundle);
  return {};
}

Status Installer::install_as_admin(std::string_view archive, std::string_view signature, const fs::path& bundle,
                                   const std::optional<std::string>& executable) {
  // The bundle's parent is closed to this user. The installed program, which
  // the user cannot change either, is run as root and reads the archive and
  // its signature from a sealed in-memory file: nothing the user can still
  // touch decides what root installs.
  if (!executable) return Error{"the installed program is not known, so no administrator step can install"};
  if (signature.empty()) return Error{"the update's signature is needed for the administrator step"};
  // What root would refuse is refused here, before an administrator is asked
  // for a password: an update of another program, or one not newer than
  // what is installed (whatever the manifest said of it).
  if (Status st = check_offered_release(archive, identifier_, version_, &stop_->flag()); !st) return st;
  const std::string signature_line = privileged_signature_line(signature);
  auto ran = ops_->run({"pkexec", (bundle / *executable).string(), std::string(privileged_install_argument)},
                       privileged_request(signature_line, archive), &stop_->flag());
  if (!ran) return Error{"administrator rights could not be asked for: " + ran.error().message};
  std::string said = ran->output;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  const std::string why = said.empty() ? "" : ": " + said;
  switch (ran->status) {
    case 0:
      return {};
    case privileged_refused:
      return Error{"the administrator step refused the update" + why};
    case privileged_failed:
      return Error{"the administrator step could not install the update" + why};
    case 126:
    case 127:
      return Error{"administrator rights were refused"};
    default:
      return Error{"the administrator step failed with status " + std::to_string(ran->status) + why};
  }
}

}  // namespace talvo::updater
