// The administrator step: the request split and verified in memory, the way
// to the program checked, then the installation as the user path does it.
#include "updater/privileged.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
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

// One administrator step at a time for an installed folder: an exclusive
// lock on a file beside it that only this step's user can open, so that no
// other user can hold it and keep updates waiting. The file goes when the
// step ends; a step that waited on a file since removed takes the new one.
class StepLock {
 public:
  static Result<StepLock> take(const fs::path& bundle, const std::atomic<bool>& stop) {
    const fs::path path = bundle.parent_path() / ("." + bundle.filename().string() + ".update-lock");
    for (;;) {
      if (stop.load()) return Error{"the program is ending"};
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      struct stat held {};
      if (!fd || ::fstat(fd.get(), &held) != 0)
        return Error{"the update's lock cannot be made: " + path.string() + ": " + std::strerror(errno)};
      if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid() || (held.st_mode & 077) != 0)
        return Error{"someone else holds " + path.string()};
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
          return Error{"the update's lock cannot be taken: " + std::string(std::strerror(errno))};
        // Another step is under way: wait for it, but not past a stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        return StepLock(path, std::move(fd));
      // The step before removed the file this one waited on.
    }
  }

  StepLock(StepLock&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  StepLock& operator=(StepLock&&) = delete;
  // Removed while still held, then let go.
  ~StepLock() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  StepLock(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

InstallStop* stop_for_signals = nullptr;

}  // namespace

bool is_privileged_install_call(int argc, const char* const* argv) {
  return argc == 2 && argv[1] != nullptr && std::string_view(argv[1]) == privileged_install_argument;
}

std::string privileged_signature_line(std::string_view signature) {
  std::string line;
  line.reserve(signature.size());
  for (char c : signature) {
    if (std::string_view(base64_skipped).find(c) == std::string_view::npos) line += c;
  }
  return line;
}

std::vector<std::string_view> privileged_request(std::string_view signature_line, std::string_view archive) {
  return {signature_line, "\n", archive};
}

HeldRequest::HeldRequest(HeldRequest&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), mapped_(std::exchange(o.mapped_, 0)), size_(std::exchange(o.size_, 0)) {}

HeldRequest& HeldRequest::operator=(HeldRequest&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(map_, mapped_);
    map_ = std::exchange(o.map_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

HeldRequest::~HeldRequest() {
  if (map_) ::munmap(map_, mapped_);
}

Result<HeldRequest> read_privileged_request(int fd, std::uint64_t bound, const std::atomic<bool>* stop) {
  const Error too_large{"the request is larger than any update"};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{std::string("the request cannot be read: ") + std::strerror(errno)};
  // A file (the sealed one the program hands over) tells its size, and one
  // byte more shows that it grew; a pipe does not, and pages of the bound's
  // reservation are taken only as bytes arrive. Never a buffer that grows
  // by copying, which would hold the request about twice over.
  uint64_t capacity = bound + 1;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > bound) return too_large;
    capacity = static_cast<uint64_t>(st.st_size) + 1;
  }
  HeldRequest held;
  held.mapped_ = static_cast<std::size_t>(capacity);
  void* map = ::mmap(nullptr, held.mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return Error{std::string("the request cannot be held: ") + std::strerror(errno)};
  held.map_ = map;
  char* at = static_cast<char*>(map);
  for (;;) {
    if (stop && stop->load()) return Error{"the step was stopped before its request was read"};
    // Waits in slices, so that a stop asked for just before a wait is seen.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return Error{std::string("the request cannot be read: ") + std::strerror(errno)};
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, at + held.size_, held.mapped_ - held.size_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error{std::string("the request cannot be read: ") + std::strerror(errno)};
    if (n == 0) break;
    held.size_ += static_cast<std::size_t>(n);
    if (held.size_ > bound) return too_large;
    if (held.size_ == held.mapped_) return Error{"the request changed while it was read"};
  }
  ::mprotect(map, held.mapped_, PROT_READ);
  return held;
}

PrivilegedOutcome privileged_install(std::string_view request, const fs::path& program, std::string_view pubkey_base64,
                                     std::string_view identifier, std::shared_ptr<InstallOps> ops,
                                     std::shared_ptr<InstallStop> stop) {
  auto refused = [](std::string why) { return PrivilegedOutcome{privileged_refused, std::move(why)}; };
  if (!stop) stop = std::make_shared<InstallStop>();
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
  // Every version below is compared under the lock, so that two steps
  // started together cannot land an older release after a newer one.
  auto lock = StepLock::take(bundle, stop->flag());
  if (!lock) return refused(lock.error().message);
  auto mark = read_app_folder_marker(bundle);
  if (!mark) return refused("the installed folder is not a Talvo application folder: " + mark.error().message);
  if (mark->identifier != identifier)
    return refused("the installed folder is the application folder of " + mark->identifier + ", not of " +
                   std::string(identifier));
  if (Status st = check_marker_held(bundle); !st) return refused(st.error().message);
  // The release is read from the archive, not taken from anyone's word, and
  // judged before anything is unpacked.
  if (Status st = check_offered_release(archive, identifier, mark->version, &stop->flag()); !st)
    return refused(st.error().message);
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
  auto request = read_privileged_request(
      STDIN_FILENO, max_signature_line + ops->limits.max_total_bytes + (uint64_t{64} << 20), &stop->flag());
  if (ec || !program.is_absolute())
    outcome = {privileged_refused, "the program's own location is not known"};
  else if (!request)
    outcome = {privileged_refused, request.error().message};
  else
    outcome = privileged_install(request->bytes(), program, pubkey_base64, identifier, ops, stop);
  if (outcome.status != 0) write_all(STDOUT_FILENO, outcome.message + "\n");
  return outcome.status;
}

}  // namespace talvo::updater
