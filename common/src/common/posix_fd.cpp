/*
 * Sets up the attributes a spawned child starts with, and opens pipes whose ends are moved above
 * the standard descriptors.
 */
#include "common/posix_fd.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

namespace scheduler::common::posix {

void SpawnSetup::set_attributes(bool own_process_group) {
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn ignores the stored mask and default set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
}

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    // Takes the lowest free descriptor at 3 or above: an end that got 1 moves to 3 or higher, and
    // reset closes 1.
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return {errno, std::system_category()};
    end->reset(moved);
  }
  return {};
}

}  // namespace scheduler::common::posix
