// The file-descriptor owner and send_all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "base/unique_fd.hpp"

namespace talvo {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int a = fds[0], b = fds[1];
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), a);

    UniqueFd other(b);
    other = std::move(moved);  // b is closed, a is now other's
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(other.get(), a);

    UniqueFd& same = other;
    other = std::move(same);  // a move onto itself keeps the descriptor
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));

  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd kept(fds[0]);
  const int released = kept.release();
  EXPECT_FALSE(kept);
  kept.reset(fds[1]);
  EXPECT_TRUE(is_open(released));
  kept.reset();
  EXPECT_FALSE(is_open(fds[1]));
  ::close(released);
}

TEST(SendAll, SendsEverythingAndReportsAPeerThatWentAway) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd ours(sv[0]), theirs(sv[1]);
  // More than a socket buffer holds, so the sends come back partial.
  const std::string message(4 * 1024 * 1024, 'm');
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(theirs.get(), buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(send_all(ours.get(), message));
  ::shutdown(ours.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), message.size());
  EXPECT_EQ(received, message);

  // The peer is gone: a failure, not SIGPIPE.
  theirs.reset();
  EXPECT_FALSE(send_all(ours.get(), "after"));
  EXPECT_FALSE(send_all(-1, "x"));
  EXPECT_TRUE(send_all(ours.get(), ""));
}

}  // namespace
}  // namespace talvo
