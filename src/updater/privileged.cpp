// The administrator step: the request split and verified in memory, the way
// to the program checked, then the installation as the user path does it.
#include "updater/privileged.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/unique_fd.hpp"
#include "updater/signature.hpp"

namespace talvo::updater {

namespace fs = std::filesystem;

namespace {

// A signature file's base64 is a few hundred characters; anything longer
// before the first line feed is not a request of ours.
constexpr std::size_t max_signature_line = 8192;

// The program and every folder on the way to it can be changed by root (or
// the user this step runs as) alone: owned by one of them, and writable by
// no group or other user, except folders above the bundle's own that carry
// the sticky bit (others may add entries there but not move ours).
Status check_root_held(const fs::path& program) {
  const uid_t me = ::geteuid();
  fs::path at = program;
  for (int depth = 0;; ++depth) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0)
      return Error{"the way to the program cannot be read: " + at.string() + ": " + std::strerror(errno)};
    if (st.st_uid != 0 && st.st_uid != me) return Error{"someone else owns " + at.string()};
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (depth == 0 && !S_ISREG(st.st_mode)) return Error{"the program is not a file: " + at.string()};
    if (depth > 0 && !S_ISDIR(st.st_mode)) return Error{"not a folder on the way to the program: " + at.string()};
    // depth 0 is the program, 1 its bundle: neither may be open to others.
    if (others_write && (depth <= 1 || !(st.st_mode & S_ISVTX))) return Error{"others may change " + at.string()};
    if (at == at.root_path()) return {};
    at = at.parent_path();
  }
}

std::optional<std::string> read_all(int fd, std::size_t bound) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > bound) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

InstallStop* stop_for_signals = nullptr;

}  // namespace

bool is_privileged_install_call(int argc, const char* const* argv) {
  return argc == 2 && argv[1] != nullptr && std::string_view(argv[1]) == privileged_install_argument;
}

std::vector<std::string_view> privileged_request(std::string_view signature, std::string_view archive) {
  return {signature, "\n", archive};
}

PrivilegedOutcome privileged_install(std::string_view request, const fs::path& program, std::string_view pubkey_base64,
                                     std::string_view identifier, std::shared_ptr<InstallOps> ops,
                                     std::shared_ptr<InstallStop> stop) {
  auto refused = [](std::string why) { return PrivilegedOutcome{privileged_refused, std::move(why)}; };
  const std::size_t line_end = request.find('\n');
  if (line_end == std::string_view::npos || line_end > max_signature_line)
    return refused("the request holds no signature line");
  const std::string_view signature = request.substr(0, line_end);
  const std::string_view archive = request.substr(line_end + 1);
  // Before anything else, and on the bytes held here only.
  if (Status st = verify_update_signature(archive, pubkey_base64, signature); !st)
    return refused("the update's signature does not verify: " + st.error().message);
  if (Status st = check_root_held(program); !st) return refused(st.error().message);
  const fs::path bundle = program.parent_path();
  auto mark = read_app_folder_marker(bundle);
  if (!mark) return refused("the installed folder is not a Talvo application folder: " + mark.error().message);
  if (mark->identifier != identifier)
    return refused("the installed folder is the application folder of " + mark->identifier + ", not of " +
                   std::string(identifier));
  Status st = Installer(std::move(ops), std::move(stop)).install_here(archive, bundle, program.filename().string());
  if (!st) return {privileged_failed, st.error().message};
  return {};
}

int run_privileged_install(std::string_view pubkey_base64, std::string_view identifier) {
  ::umask(022);
  auto stop = std::make_shared<InstallStop>();
  stop_for_signals = stop.get();
  struct sigaction ending {};
  ending.sa_handler = [](int) { stop_for_signals->request(); };
  sigemptyset(&ending.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &ending, nullptr);

  auto ops = std::make_shared<InstallOps>();
  PrivilegedOutcome outcome;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  auto request = read_all(STDIN_FILENO, max_signature_line + ops->limits.max_total_bytes + (uint64_t{64} << 20));
  if (ec || !program.is_absolute())
    outcome = {privileged_refused, "the program's own location is not known"};
  else if (!request)
    outcome = {privileged_refused, "the request cannot be read, or is larger than any update"};
  else
    outcome = privileged_install(*request, program, pubkey_base64, identifier, ops, stop);
  if (outcome.status != 0) write_all(STDOUT_FILENO, outcome.message + "\n");
  return outcome.status;
}

}  // namespace talvo::updater
