/*
 * Writes one line to standard error with raw write calls, then aborts. The two-argument form joins
 * message and description with ": ".
 */
#include "base/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace talvo {

namespace {
void write_all(std::string_view text) {
  // write(2) directly: no stdio buffer that abort() would leave unflushed.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // Gives up on an error or a zero-length write instead of looping, since abort follows either
    // way.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(line);
  std::abort();
}

void fatal(std::string_view message, std::string_view description) {
  std::string line(message);
  line += ": ";
  line += description;
  line += '\n';
  write_all(line);
  std::abort();
}

}  // namespace talvo
