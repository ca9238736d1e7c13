#pragma once

// Child processes of the server and of the worker: started without a shell,
// with their standard output and error on pipes, waited for on the event loop,
// and signalled only while they are still our unreaped children, so a signal
// can never reach an unrelated process that later got the same process id.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/posix_fd.hpp"

namespace scheduler::common::process {

// How a child process ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the number of the signal that ended it
  bool core_dumped = false;
};

// "exit status: 3", "signal: 15 (SIGTERM)", "signal: 11 (SIGSEGV) (core dumped)".
std::string describe(const ExitStatus& status);

// An operating-system error as "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);
// An operating-system error as its symbolic name and description: "ESRCH: No such process".
std::string os_error_name_text(const std::error_code& error);

struct SpawnRequest {
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Follow the exit through a process file descriptor when the kernel has
  // them; off, the exit is polled (tests use this to cover the fallback).
  bool use_pidfd = true;
  // The whole environment as "NAME=value" entries; absent: the parent's own
  // without DATABASE_URL, which holds the database password.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty: the parent's.
  std::filesystem::path cwd;
  // Standard input as a pipe (Spawned::stdin_pipe); off: the parent's.
  bool stdin_pipe = false;
  // Leader of a process group of its own, so that everything it starts can be
  // signalled at once (signal_group); off: the parent's group.
  bool own_process_group = false;
  // The child is killed when this process ends, however it ends (a kill -9
  // included), so it never runs on without the parent that watches it.
  bool die_with_parent = false;
  // The program runs under a small guard process that leads its process
  // group (implies own_process_group) and is this handle's process; the
  // guard exits as the program did. It is a child subreaper, so everything
  // the program starts stays below it, whatever process group or session it
  // moves to. Signals for the program (signal_group) go through the guard to
  // the group and to every such descendant. The guard kills them all when
  // this process ends, however it ends, or drops the handle, and when the
  // program exits: nothing the program started outlives its run or its
  // parent.
  bool guard_group = false;
  // The most bytes of data the program may hold (RLIMIT_DATA, soft and hard,
  // set in the program's own process just before it starts): its heap, its
  // anonymous and private writable mappings; read-only mappings of files do
  // not count. A program that passes it sees its allocations fail. Nothing:
  // the parent's limit.
  std::optional<std::uint64_t> data_limit;
};

class ChildProcess;

// A program started by start_process, for a caller that waits for it by
// itself (poll and waitpid) instead of on an event loop.
struct StartedProcess {
  pid_t pid = -1;  // the guard's when the request asked for one
  // The write end of the guard's link (guard_group only): hold it while the
  // program may run; the guard ends the whole group once it closes.
  posix::Fd guard_link;
};

// Starts `request.program` (a path: no search) with the given descriptors as
// its standard input, output and error, by fork and exec on the long-lived
// fork thread, so that die_with_parent and guard_group hold as for spawn.
// `env`, `cwd`, `own_process_group`, `die_with_parent`, `guard_group` and
// `data_limit` act as for spawn; `stdin_pipe` and `use_pidfd` are not looked
// at. Fails with the operating system's error when the program cannot be
// started.
std::expected<StartedProcess, std::error_code> start_process(const SpawnRequest& request, int stdin_fd,
                                                             int stdout_fd, int stderr_fd);

struct Spawned {
  std::shared_ptr<ChildProcess> process;
  boost::asio::posix::stream_descriptor stdout_pipe;
  boost::asio::posix::stream_descriptor stderr_pipe;
  // The write end of the child's standard input, when it was asked for.
  std::optional<boost::asio::posix::stream_descriptor> stdin_pipe;
};

class ChildProcess {
 public:
  // Starts the program with standard output and error as pipes (their read
  // ends come back on `executor`); standard input, environment, working
  // directory and process group as `request` says. The signal mask is empty
  // and SIGPIPE has its default action (the parent ignores it). No other
  // descriptor of the parent reaches the child. Fails with the operating
  // system's error when the program cannot be started (a working directory
  // that cannot be entered included).
  static std::expected<Spawned, std::error_code> spawn(const boost::asio::any_io_executor& executor,
                                                       const SpawnRequest& request);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Never kills the process, except a guarded group (guard_group), which it
  // ends. Drop it only after wait() has returned, or the process stays a
  // zombie until the server ends.
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }

  // Sends `sig` (0 only probes) while the process is our child and not yet
  // reaped; an exited but unreaped process still answers. After the reap it
  // fails with ESRCH without any system call, like a process that is gone.
  // Thread-safe.
  std::error_code send_signal(int sig);
  // The same for the child's whole process group (only for a child started
  // with own_process_group): the group is signalled only while its leader is
  // unreaped, so its id cannot have passed to another group. A guarded
  // group's guard passes the signal on (after this returns) to the group and
  // to every descendant of the program.
  std::error_code signal_group(int sig);

  // Waits for the process to exit, reaps it and returns how it ended, without
  // holding a thread. An error means the exit could not be learnt (the
  // process is no longer our child); it counts as reaped too. After the
  // first outcome every call returns the same one. One waiter at a time.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

 private:
  using Outcome = std::expected<ExitStatus, std::error_code>;

  ChildProcess(const boost::asio::any_io_executor& executor, pid_t pid, bool use_pidfd, int guard_link);

  // The outcome when the process has ended, nothing while it runs.
  std::optional<Outcome> try_reap();
  boost::asio::awaitable<Outcome> wait_on_strand();

  const boost::asio::any_io_executor executor_;
  const pid_t pid_;
  // The process file descriptor (-1: none), owned by this object and used for
  // signals and the reap from any thread; `pidfd_watch_` borrows it for the
  // event loop and is only touched by the waiter.
  int pidfd_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_watch_;

  // The write end of a guarded group's link to its guard (-1: none): the
  // guard kills the group when the last write end closes, which happens when
  // this object goes or this process ends. Never written to.
  int guard_link_ = -1;

  std::mutex mutex_;
  bool reaped_ = false;           // guarded by mutex_
  std::optional<Outcome> outcome_;  // guarded by mutex_
};

}  // namespace scheduler::common::process
