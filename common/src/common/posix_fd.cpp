#include "common/posix_fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace scheduler::common::posix {

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return {errno, std::system_category()};
    end->reset(moved);
  }
  return {};
}

}  // namespace scheduler::common::posix
