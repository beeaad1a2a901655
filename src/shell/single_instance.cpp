#include <fcntl.h>
#include <grp.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "shell/backend.hpp"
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
// Leads a message that carries an activation token. A working folder always
// starts with "/", so no message without a token starts like this.
constexpr std::string_view token_lead{"talvo:activation\0\0", 18};
// Launchers' tokens are far shorter; a display server message, which carries
// the token on Wayland, holds about 4 KiB in all.
constexpr size_t max_token = 1024;

bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

bool fill_address(std::string_view path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A token as launchers make them: printable text of a sensible length.
bool usable_token(std::string_view token) {
  if (token.empty() || token.size() > max_token || !is_valid_utf8(token)) return false;
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The token the launcher gave this process for raising a window: Wayland's
// XDG_ACTIVATION_TOKEN, else X11's DESKTOP_STARTUP_ID. Empty when there is
// none fit to pass on.
std::string take_launch_token() {
  std::string token;
  if (const char* t = std::getenv("XDG_ACTIVATION_TOKEN"); t && *t)
    token = t;
  else if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
    token = id;
  // No child of this process may present with it. The toolkit removes
  // DESKTOP_STARTUP_ID itself when it starts (and answers it for this copy's
  // own first window); the Wayland token it leaves, so it goes here.
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  return usable_token(token) ? token : std::string();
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
    // The launcher's token travels beside the callback: the backend holds it
    // for the focus request the callback makes, and lets go of it after, so
    // that a focus request made later for another reason does not present
    // with a spent token. Both steps are queued with the callback's own
    // window requests, in order.
    Backend* backend = app.core()->backend.get();
    const bool has_token = !handover->activation_token.empty();
    if (has_token)
      app.run_on_main([backend, &handover] { backend->set_activation_token(std::move(handover->activation_token)); });
    if (callback) callback(app, std::move(handover->args), std::move(handover->cwd));
    if (has_token) app.post([backend] { backend->set_activation_token({}); });
  }
  channel->close_socket();
}

enum class Attempt { handed_over, listening, retry, alone };

}  // namespace

std::string encode_handover(const Handover& handover) {
  std::string out;
  // The token goes first, after a lead that an older running copy reads as
  // a working folder: it takes the rest for arguments, which it ignores, and
  // so still sees a hand-over.
  if (usable_token(handover.activation_token)) {
    out.append(token_lead);
    out += handover.activation_token;
    out.push_back('\0');
  }
  out += handover.cwd;
  out.push_back('\0');
  out.push_back('\0');
  for (size_t i = 0; i < handover.args.size(); ++i) {
    if (i) out.push_back('\0');
    out += handover.args[i];
  }
  return out;
}

std::optional<Handover> parse_handover(std::string_view message) {
  std::string_view token;
  if (message.starts_with(token_lead)) {
    message.remove_prefix(token_lead.size());
    size_t end = message.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    token = message.substr(0, end);
    message.remove_prefix(end + 1);
  }
  size_t sep = message.find('\0');
  if (sep == std::string_view::npos || sep + 1 >= message.size() || message[sep + 1] != '\0')
    return std::nullopt;
  Handover h;
  h.cwd = std::string(message.substr(0, sep));
  // A token no launcher makes is dropped; the hand-over stands.
  if (usable_token(token)) h.activation_token = std::string(token);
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

// Whether no one but this user (and root, who needs no permission) belongs to
// the group: the user's own private group, as systems with umask 002 give
// every user. Judged from the databases: the group lists no other member,
// and no other account has it as its primary group (every account is read;
// where a directory service does not list its accounts, one of them could go
// unseen). Anything that cannot be read counts as shared. Runs while the
// application is built, before anything else walks the account database.
bool group_is_ours_alone(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(me, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  const std::string my_name = found->pw_name;

  struct group gr {};
  struct group* group = nullptr;
  std::vector<char> gbuf(16384);
  int rc;
  while ((rc = ::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &group)) == ERANGE && gbuf.size() < (1u << 24))
    gbuf.resize(gbuf.size() * 2);
  if (rc != 0 || !group) return false;
  for (char** member = group->gr_mem; member && *member; ++member)
    if (my_name != *member && std::string_view(*member) != "root") return false;

  bool shared = false;
  ::setpwent();
  for (;;) {
    struct passwd* account = nullptr;
    rc = ::getpwent_r(&pw, buf.data(), buf.size(), &account);
    if (rc == ENOENT) break;
    if (rc != 0 || !account) {
      shared = true;
      break;
    }
    if (account->pw_gid == gid && account->pw_uid != me && account->pw_uid != 0) {
      shared = true;
      break;
    }
  }
  ::endpwent();
  return !shared;
}

// Who may write to the folders of one look at the channel's place. Each
// group is judged once per look: judging it reads the whole account
// database, and the same group-writable folders come up more than once.
class WriteJudge {
 public:
  // Whether anyone but this user can add entries to the folder.
  bool others_can_write(const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    auto known = ours_alone_.find(st.st_gid);
    if (known == ours_alone_.end()) known = ours_alone_.emplace(st.st_gid, group_is_ours_alone(st.st_gid)).first;
    return !known->second;
  }

 private:
  std::map<gid_t, bool> ours_alone_;
};

// Whether the path keeps leading where it leads now: every folder on it, from
// the root down, is this user's or root's, and no other user can rename or
// replace its entries (they cannot write to it, or it is sticky as /tmp is,
// which leaves them only their own). `path` is absolute and has no links.
bool path_stays_ours(const std::filesystem::path& path, WriteJudge& judge) {
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!owned_by_us(st) && st.st_uid != 0) return false;
    if (judge.others_can_write(st) && !(st.st_mode & S_ISVTX)) return false;
  }
  return true;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

// A folder held open by a descriptor that reaches it without following a
// final link.
UniqueFd open_folder(const char* path, int at = AT_FDCWD) {
  return UniqueFd(::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// The folder the channel lives in, checked, with a descriptor of it.
struct ChannelFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

Result<ChannelFolder> open_channel_folder() {
  struct stat st {};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    std::filesystem::path dir(xdg);
    // A runtime folder that is set but open to others is not trusted, and
    // not silently replaced by another either.
    if (!dir.is_absolute()) return Error{"the runtime folder is not an absolute path"};
    UniqueFd fd = open_folder(dir.c_str());
    if (!fd || ::fstat(fd.get(), &st) != 0 || !owned_by_us(st) || (st.st_mode & 077) != 0)
      return Error{"the runtime folder is not private to this user"};
    return ChannelFolder{dir, std::move(fd)};
  }
  // Without a runtime folder the channel lives in the user's own cache
  // folder: a shared folder such as /tmp would let another user take the
  // name first and so switch single instance off.
  std::filesystem::path cache;
  const char* holder_unsafe = "the cache folder is not safe from other users";
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    cache = std::filesystem::path(xdg).lexically_normal();
    if (!cache.has_filename()) cache = cache.parent_path();
  } else {
    auto home = home_folder();
    if (!home) return Error{"there is no home folder"};
    cache = *home / ".cache";
    holder_unsafe = "the home folder is not safe from other users";
  }
  // Whoever could rename entries in the folder that holds the cache folder
  // could put another in its place.
  auto holder = real_path(cache.parent_path());
  WriteJudge judge;
  if (!holder || !path_stays_ours(*holder, judge)) return Error{holder_unsafe};
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return Error{"the cache folder cannot be made"};
  // A link is followed (a cache folder kept elsewhere is common); where it
  // leads is held to the same rule, and the cache folder itself must admit
  // nobody else's entries, so no one can make the channel's folder first.
  auto real_cache = real_path(cache);
  if (!real_cache || !path_stays_ours(*real_cache, judge))
    return Error{"the cache folder is not safe from other users"};
  UniqueFd cache_fd = open_folder(real_cache->c_str());
  if (!cache_fd || ::fstat(cache_fd.get(), &st) != 0 || !owned_by_us(st) || judge.others_can_write(st))
    return Error{"the cache folder is not safe from other users"};
  constexpr const char* channel_folder = "talvo-instance";
  if (::mkdirat(cache_fd.get(), channel_folder, 0700) != 0 && errno != EEXIST)
    return Error{"the runtime folder cannot be made"};
  UniqueFd fd = open_folder(channel_folder, cache_fd.get());
  if (!fd || ::fstat(fd.get(), &st) != 0 || !owned_by_us(st) || (st.st_mode & 0777) != 0700)
    return Error{"the runtime folder is not private to this user"};
  return ChannelFolder{*real_cache / channel_folder, std::move(fd)};
}

// Where the channel is: its path, and the socket address that reaches it.
struct Endpoint {
  ChannelFolder folder;
  std::filesystem::path path;
  sockaddr_un addr{};
};

Result<Endpoint> open_endpoint(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos)
    return Error{"the identifier cannot name a socket"};
  auto folder = open_channel_folder();
  if (!folder) return folder.error();
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  name += "_si.sock";
  Endpoint e{std::move(*folder), {}, {}};
  e.path = e.folder.path / name;
  // A socket address holds about a hundred bytes. A deeper folder is reached
  // through this process's descriptor of it, which binds and connects alike
  // and leaves the working folder (shared with other threads) alone.
  if (!fill_address(e.path.native(), e.addr) &&
      !fill_address("/proc/self/fd/" + std::to_string(e.folder.fd.get()) + "/" + name, e.addr))
    return Error{"the socket path is too long"};
  return e;
}

}  // namespace

Result<std::filesystem::path> private_runtime_dir() {
  auto folder = open_channel_folder();
  if (!folder) return folder.error();
  return std::move(folder->path);
}

Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier) {
  auto endpoint = open_endpoint(identifier);
  if (!endpoint) return endpoint.error();
  return std::move(endpoint->path);
}

struct SingleInstancePlugin::Impl {
  SecondInstanceCallback callback;
  std::shared_ptr<Channel> channel;
  std::string launch_token;

  Attempt attempt(const AppHandle& app, const Endpoint& endpoint) {
    const std::filesystem::path& path = endpoint.path;
    const sockaddr_un& addr = endpoint.addr;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Attempt::alone;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Only a running copy of this same user gets our arguments.
      if (!peer_is_us(fd.get())) return Attempt::alone;
      Handover h{working_folder(), process_arguments(), launch_token};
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
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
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
  // Read now: the toolkit, when it starts, takes DESKTOP_STARTUP_ID out of
  // the environment.
  impl_->launch_token = take_launch_token();
}

SingleInstancePlugin::~SingleInstancePlugin() {
  if (impl_->channel) impl_->channel->stop();
}

Status SingleInstancePlugin::setup(const AppHandle& app) {
  auto endpoint = open_endpoint(app.config().settings.identifier);
  // Without a safe place for the channel this copy runs on its own; say so,
  // since a second start will then open a second window.
  if (!endpoint) {
    std::fprintf(stderr, "Talvo: running without single instance: %s\n", endpoint.error().message.c_str());
    return {};
  }
  std::filesystem::path lock_path = endpoint->path;
  lock_path.replace_extension(".lock");
  for (int i = 0; i < 3; ++i) {
    Attempt a;
    {
      DecisionLock lock(lock_path);
      a = impl_->attempt(app, *endpoint);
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
