/*
 * Serialises writes to standard output through one function-local static mutex, which is created
 * on first use.
 */
#include "support/stdout.hpp"

#include <cerrno>

namespace scheduler::support {

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

void write_whole(std::string_view text, int fd) {
  std::lock_guard lock(stdout_lock());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Any error other than EINTR drops the rest of the text.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace scheduler::support
