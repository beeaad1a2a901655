#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "shell/plugins.hpp"
#include "shell/restart.hpp"
#include "shell/runtime.hpp"

namespace talvo::shell {

namespace {

// A later copy's message is its working folder and arguments; anything
// larger than this is not from one of ours.
constexpr size_t max_message = 4 * 1024 * 1024;
// A connected copy that stops sending is dropped after this long, so one
// stuck copy cannot hold up the ones behind it.
constexpr int read_timeout_seconds = 10;
// How long a copy waits for another copy that is deciding which one runs.
constexpr auto lock_wait = std::chrono::seconds(3);

bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

// Reads to the end of the stream; nullopt on a time-out, an error or an
// oversized message.
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max_message) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string working_folder() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// Serialises the decision "connect or become the running copy" between
// copies started at the same moment, so two of them never both remove a
// stale socket and bind. Held only for that decision.
class DecisionLock {
 public:
  explicit DecisionLock(const std::filesystem::path& path) {
    fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    auto deadline = std::chrono::steady_clock::now() + lock_wait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      // A copy that hangs while holding it must not stop this one from
      // starting: after the wait, decide without it.
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        fd_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Closing the descriptor releases the lock.

 private:
  UniqueFd fd_;
};

// The running copy's listening socket, shared between the plug-in and its
// accept loop. The loop closes the socket when it ends; on_exit only shuts it
// down (which wakes a blocked accept) so the descriptor is never closed while
// another thread may still be using its number.
struct Channel {
  std::mutex mu;
  int fd = -1;
  bool stopping = false;
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;

  // One accepted hand-over: nullopt when the connection brought none;
  // `stop` when the loop must end.
  struct Next {
    bool stop = false;
    std::optional<std::string> message;
  };

  Next next() {
    int lfd;
    {
      std::lock_guard lk(mu);
      if (stopping) return {true, std::nullopt};
      lfd = fd;
    }
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      {
        std::lock_guard lk(mu);
        if (stopping) return {true, std::nullopt};
      }
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) return {true, std::nullopt};
      if (err != EINTR && err != ECONNABORTED) {
        // Out of descriptors or memory: give the system a moment rather
        // than spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return {};
    }
    UniqueFd conn(c);
    if (!peer_is_us(conn.get())) return {};
    struct timeval tv {};
    tv.tv_sec = read_timeout_seconds;
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return {false, read_all(conn.get())};
  }

  // Stops listening and removes the socket file if it is still ours.
  void stop() {
    std::lock_guard lk(mu);
    if (stopping) return;
    stopping = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
      ::unlink(path.c_str());
  }

  void close_socket() {
    std::lock_guard lk(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Task<void> serve(std::shared_ptr<Channel> channel, AppHandle app, SecondInstanceCallback callback) {
  for (;;) {
    // Named first: the closure holds a shared_ptr (see Runtime::spawn_blocking).
    auto job = [channel] { return channel->next(); };
    Channel::Next next = co_await Runtime::shared().spawn_blocking(std::move(job));
    if (next.stop) break;
    if (!next.message) continue;
    std::optional<Handover> handover = parse_handover(*next.message);
    // A connection that did not bring a whole message is not a later copy.
    if (!handover) continue;
    if (callback) callback(app, std::move(handover->args), std::move(handover->cwd));
  }
  channel->close_socket();
}

enum class Attempt { handed_over, listening, retry, alone };

}  // namespace

std::string encode_handover(const Handover& handover) {
  std::string out = handover.cwd;
  out.push_back('\0');
  out.push_back('\0');
  for (size_t i = 0; i < handover.args.size(); ++i) {
    if (i) out.push_back('\0');
    out += handover.args[i];
  }
  return out;
}

std::optional<Handover> parse_handover(std::string_view message) {
  size_t sep = message.find('\0');
  if (sep == std::string_view::npos || sep + 1 >= message.size() || message[sep + 1] != '\0')
    return std::nullopt;
  Handover h;
  h.cwd = std::string(message.substr(0, sep));
  std::string_view rest = message.substr(sep + 2);
  if (rest.empty()) return h;
  for (;;) {
    size_t nul = rest.find('\0');
    h.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return h;
}

namespace {

// A folder that only this user can add entries to: a real folder (a link to
// one is accepted only for the home folder itself), ours, and not writable by
// the group or others. Another user can then never create the channel's
// folder inside it first.
bool only_we_can_write(const std::filesystem::path& dir, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode) && owned_by_us(st) && (st.st_mode & 022) == 0;
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> private_runtime_dir() {
  struct stat st {};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    std::filesystem::path dir(xdg);
    // A runtime folder that is set but open to others is not trusted, and
    // not silently replaced by another either.
    if (!dir.is_absolute()) return Error{"the runtime folder is not an absolute path"};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_us(st) || (st.st_mode & 077) != 0)
      return Error{"the runtime folder is not private to this user"};
    return dir;
  }
  // Without a runtime folder the channel lives in the user's own cache
  // folder: a shared folder such as /tmp would let another user take the
  // name first and so switch single instance off.
  auto home = home_folder();
  if (!home) return Error{"there is no home folder"};
  if (!only_we_can_write(*home, /*follow=*/true)) return Error{"the home folder is not safe from other users"};
  const std::filesystem::path cache = *home / ".cache";
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return Error{"the cache folder cannot be made"};
  if (!only_we_can_write(cache, /*follow=*/false)) return Error{"the cache folder is not safe from other users"};
  const std::filesystem::path dir = cache / "talvo-instance";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{"the runtime folder cannot be made"};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_us(st) || (st.st_mode & 0777) != 0700)
    return Error{"the runtime folder is not private to this user"};
  return dir;
}

Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos)
    return Error{"the identifier cannot name a socket"};
  auto dir = private_runtime_dir();
  if (!dir) return dir.error();
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  name += "_si.sock";
  std::filesystem::path path = *dir / name;
  sockaddr_un addr;
  if (!fill_address(path, addr)) return Error{"the socket path is too long"};
  return path;
}

struct SingleInstancePlugin::Impl {
  SecondInstanceCallback callback;
  std::shared_ptr<Channel> channel;

  Attempt attempt(const AppHandle& app, const std::filesystem::path& path) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) return Attempt::alone;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Attempt::alone;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Only a running copy of this same user gets our arguments.
      if (!peer_is_us(fd.get())) return Attempt::alone;
      Handover h{working_folder(), process_arguments()};
      if (!send_all(fd.get(), encode_handover(h))) return Attempt::retry;
      fd.reset();
      return Attempt::handed_over;
    }
    int err = errno;
    if (err == ECONNREFUSED) {
      // Something is at the path but nobody listens: a socket left behind by
      // a copy that did not end cleanly is removed; anything else is not ours
      // to delete.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Attempt::retry;
      if (!S_ISSOCK(st.st_mode) || !owned_by_us(st)) return Attempt::alone;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Attempt::alone;
    } else if (err != ENOENT) {
      return Attempt::alone;
    }
    // Become the running copy: a fresh socket for listening.
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Attempt::alone;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return errno == EADDRINUSE ? Attempt::retry : Attempt::alone;
    struct stat st {};
    if (::listen(fd.get(), 64) != 0 || ::lstat(path.c_str(), &st) != 0) {
      ::unlink(path.c_str());
      return Attempt::alone;
    }
    channel = std::make_shared<Channel>();
    channel->path = path;
    channel->dev = st.st_dev;
    channel->ino = st.st_ino;
    channel->fd = fd.release();
    Runtime::shared().spawn(serve(channel, app.clone(), callback));
    return Attempt::listening;
  }
};

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback callback) : impl_(std::make_unique<Impl>()) {
  impl_->callback = std::move(callback);
}

SingleInstancePlugin::~SingleInstancePlugin() {
  if (impl_->channel) impl_->channel->stop();
}

Status SingleInstancePlugin::setup(const AppHandle& app) {
  auto path = single_instance_socket_path(app.config().settings.identifier);
  // Without a safe place for the channel this copy runs on its own; say so,
  // since a second start will then open a second window.
  if (!path) {
    std::fprintf(stderr, "Talvo: running without single instance: %s\n", path.error().message.c_str());
    return {};
  }
  std::filesystem::path lock_path = *path;
  lock_path.replace_extension(".lock");
  for (int i = 0; i < 3; ++i) {
    Attempt a;
    {
      DecisionLock lock(lock_path);
      a = impl_->attempt(app, *path);
    }
    switch (a) {
      case Attempt::handed_over:
        // The running copy has it all; this copy has shown nothing and ends.
        std::fflush(nullptr);
        std::_Exit(0);
      case Attempt::listening:
      case Attempt::alone:
        return {};
      case Attempt::retry:
        break;
    }
  }
  return {};
}

void SingleInstancePlugin::on_exit() {
  if (impl_->channel) impl_->channel->stop();
}

}  // namespace talvo::shell
