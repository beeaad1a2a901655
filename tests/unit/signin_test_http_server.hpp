// A scripted HTTP/1.1 server on 127.0.0.1 for the client's and the sign-in's
// tests: each connection carries one request, whose head (and body, by its
// Content-Length) is read and handed to a handler that writes raw bytes.
// Handlers run on a thread per connection; the server joins them all when it
// is destroyed, and `stopping()` tells a slow handler to give up.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace talvo::test {

struct TestRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names case-insensitively and only at equal length, and returns the first match. An
  // absent header gives an empty string, so has_header is needed to tell it from an empty value.
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return {};
  }
  bool has_header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
    return false;
  }
};

class TestConnection {
 public:
  // Keeps a reference to the server's stop flag, so a connection must not outlive its server;
  // serve() keeps it on its own stack.
  TestConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a false return instead of
  // SIGPIPE.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A whole response with Content-Length and Connection: close.
  bool reply(int status, std::string_view body, std::string_view extra_headers = {},
             std::string_view content_type = "text/plain") {
    // The reason phrase is always "X". Each extra header must end in "\r\n" itself, since it is
    // placed right before the blank line, e.g. "Set-Cookie: a=b\r\n".
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                       std::string(extra_headers) + "\r\n";
    return send(head) && send(body);
  }
  // Sleeps up to `d`, returning early (false) when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    // Checks the stop flag every 5 ms and returns true only after sleeping the whole duration.
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stop_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const TestRequest&, TestConnection&)>;

  // Listens on `address`, a loopback address (127.0.0.0/8), at a port the
  // system picks.
  explicit TestHttpServer(Handler handler, std::string address = "127.0.0.1")
      : handler_(std::move(handler)), address_(std::move(address)) {
    // SOCK_CLOEXEC keeps the socket out of programs started by exec, such as the forked openssl
    // server.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127) {
      address_ = "127.0.0.1";  // tests never listen off loopback
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // Port 0 lets the system choose; getsockname then reads back the port it picked.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestHttpServer() {
    // The flag is set first so the accept loop ends within one 20 ms poll. The handler threads are
    // swapped out under the lock but joined outside it, because serve() takes the same lock to
    // record requests.
    stop_ = true;
    accept_thread_.join();
    ::close(fd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  // Returns a copy taken under the lock, since handler threads may still be appending.
  std::vector<TestRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout makes the loop recheck stop_ even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The lock guards threads_ against the destructor's swap.
      std::lock_guard lk(mu_);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    // The 200 ms receive timeout makes recv fail with EAGAIN, which only sends the loop back to
    // recheck stop_.
    timeval tv{0, 200000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    // Reading stops at the blank line, at 64 KiB without one, on close, or when stopping.
    while (!stop_ && (head_end = buf.find("\r\n\r\n")) == std::string::npos && buf.size() < 65536) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    // Without a complete head the connection is closed; the request is neither recorded nor handed
    // to the handler.
    if (head_end == std::string::npos) {
      ::close(c);
      return;
    }
    TestRequest req;
    std::string_view head(buf.data(), head_end);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The request line is split at its first and last space, so "GET /a b HTTP/1.1" gives the
    // target "/a b"; with fewer than two spaces all three fields stay empty.
    auto s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 != std::string_view::npos && s2 > s1) {
      req.method = std::string(line.substr(0, s1));
      req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      req.version = std::string(line.substr(s2 + 1));
    }
    std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view h = head.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string_view::npos) {
        // Only leading spaces are trimmed from a value; trailing ones are kept.
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
      }
      pos = e + 2;
    }
    // Bytes already read past the blank line begin the body; without Content-Length the body is
    // not read any further.
    req.body = buf.substr(head_end + 4);
    std::size_t want = req.has_header("Content-Length") ? std::stoul(req.header("Content-Length")) : 0;
    while (!stop_ && req.body.size() < want) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      req.body.append(chunk, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so requests() shows it even while a slow handler is
      // still busy.
      requests_.push_back(req);
    }
    // The half-close after the handler returns lets a client that reads until end of stream see
    // the answer end.
    TestConnection conn(c, stop_);
    handler_(req, conn);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<TestRequest> requests_;
};

// Clears (and later restores) environment variables for one test.
class EnvGuard {
 public:
  // Saves each value, or nullopt when unset, and then unsets it.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  // Restores each saved value; a variable that was unset before is left unset.
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline const std::initializer_list<const char*> proxy_vars = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// Makes cert.pem and key.pem in `dir`, self-signed for the address 127.0.0.1
// only, and returns the certificate's PEM text (empty on failure).
inline std::string make_self_signed_cert(const std::filesystem::path& dir) {
  // Makes a P-256 key and a two-day certificate naming the IP 127.0.0.1. The paths are
  // single-quoted for the shell.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  // A nonzero exit status gives the empty string.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(dir / "cert.pem", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TLS server made of the openssl command with cert.pem and key.pem from
// `cert_dir`; it serves the files under `www` by their path. With "-HTTP"
// instead of "-WWW", each file holds the whole response, head included.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert_dir, const std::filesystem::path& www, const char* mode = "-WWW") {
    const std::filesystem::path log = cert_dir / "server.log";
    const std::string cert = (cert_dir / "cert.pem").string(), key = (cert_dir / "key.pem").string();
    // The child sends stdout and stderr to server.log and moves into www, so -WWW serves paths
    // relative to it; 127 is the exit status when setup or exec fails.
    pid_ = fork();
    if (pid_ == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr || chdir(www.c_str()) != 0) _exit(127);
      dup2(1, 2);
      execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key", key.c_str(),
             mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    // The first line names the port: "ACCEPT 127.0.0.1:PORT".
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("ACCEPT", 0) == 0 && line.find(':') != std::string::npos)
          port = std::atoi(line.c_str() + line.rfind(':') + 1);
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      // SIGTERM stops the server and waitpid reaps it, so no child outlives the test.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  // 0 means the server's port was never found in its log.
  int port = 0;

 private:
  pid_t pid_ = -1;
};

}  // namespace talvo::test
