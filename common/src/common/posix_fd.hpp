#pragma once

// Small owners for what starting a child process needs: a descriptor, the
// spawn attribute objects, and a pipe whose ends stay clear of 0 to 2.

#include <spawn.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace scheduler::common::posix {

// A descriptor we own, closed on scope exit unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// RAII over the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with no signal blocked and SIGPIPE at its default
  // (whatever this process blocks or ignores), and, when asked, in a process
  // group of its own so that ending the group ends everything it started.
  void set_attributes(bool own_process_group);
};

// A pipe whose ends are close-on-exec and numbered above 2: the child's dup2
// onto 1 or 2 then always yields a fresh descriptor without close-on-exec,
// even when this process runs with a closed standard output.
std::error_code make_pipe(Fd& read_end, Fd& write_end);

}  // namespace scheduler::common::posix
