// Small helpers shared by tests and benchmarks: a loopback TCP connection,
// and waiting for (or running code in) a forked child with a time-out.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace talvo::test {

// A connected socket to 127.0.0.1:port, or -1 when the connection is refused.
inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for a child; its exit status, 100 + the signal that ended it, or -1
// when it had to be killed at the time-out.
inline int wait_child(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs fn in a forked child (for code that ends the process); 97 when fn
// returned instead.
inline int run_in_child(const std::function<void()>& fn,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(97);
  }
  return wait_child(pid, timeout);
}

}  // namespace talvo::test
