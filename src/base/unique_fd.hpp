// File descriptors: the one owner that closes them, and the one way a whole
// message goes out through a socket or into a file.
#pragma once
#include <string_view>
#include <utility>

namespace talvo {

// Owns one file descriptor (or none, as -1) and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Sends all of `bytes` on a connected socket, resuming after partial sends
// and interruptions. A peer that has gone away makes it return false, never
// raise SIGPIPE.
bool send_all(int fd, std::string_view bytes);

// Writes all of `bytes` to a file or pipe, resuming after partial writes and
// interruptions; false on any error.
bool write_all(int fd, std::string_view bytes);

}  // namespace talvo
