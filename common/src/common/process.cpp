#include "common/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/posix_fd.hpp"

extern char** environ;

namespace scheduler::common::process {
namespace asio = boost::asio;
using posix::Fd;
using posix::make_pipe;
using posix::SpawnSetup;

namespace {

// How often the exit is polled when no process file descriptor is at hand.
constexpr std::chrono::milliseconds kPollPeriod{100};

std::error_code last_error() { return {errno, std::system_category()}; }

// The server's environment without the database URL: it may carry the
// database password, and workers reach the server over HTTP only.
std::vector<char*> child_environment(const std::optional<std::vector<std::string>>& given) {
  std::vector<char*> env;
  if (given) {
    env.reserve(given->size() + 1);
    for (const auto& entry : *given) env.push_back(const_cast<char*>(entry.c_str()));
  } else {
    constexpr std::string_view kHidden = "DATABASE_URL=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with(kHidden)) continue;
      env.push_back(*entry);
    }
  }
  env.push_back(nullptr);
  return env;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

ExitStatus status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_KILLED: return {ExitStatus::Kind::Signaled, info.si_status, false};
    case CLD_DUMPED: return {ExitStatus::Kind::Signaled, info.si_status, true};
    default: return {ExitStatus::Kind::Exited, info.si_status, false};
  }
}


// Runs the forks of children that must die with this process on one thread
// that lives as long as the process: the kernel sends the parent-death
// signal when the *thread* that forked the child ends, and the threads of a
// runtime or a pool may end (or be replaced) before the process does.
class ForkThread {
 public:
  static ForkThread& instance() {
    static const bool created = [] {
      current_.store(new ForkThread(), std::memory_order_release);
      // A copy of this process made by fork() has none of its threads: it
      // starts a thread of its own when it needs one.
      ::pthread_atfork(nullptr, nullptr, [] { current_.store(new ForkThread(), std::memory_order_release); });
      return true;
    }();
    (void)created;
    return *current_.load(std::memory_order_acquire);
  }

  // Runs `job` on the thread and returns when it is done.
  void run(const std::function<void()>& job) {
    Job entry{&job};
    std::unique_lock lock(mutex_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    queue_.push_back(&entry);
    wake_.notify_all();
    done_.wait(lock, [&] { return entry.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;  // guarded by mutex_
  };

  ForkThread() = default;

  void loop() {
    // Children start with every signal blocked, so no handler of this
    // process can run in them before they have reset their signal actions.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  // Never destroyed (nor the one a fork replaced), so the thread outlives
  // every child it forked.
  static inline std::atomic<ForkThread*> current_{nullptr};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool started_ = false;    // guarded by mutex_
  std::deque<Job*> queue_;  // guarded by mutex_
};

// Everything a forked child needs, prepared before the fork: between fork and
// exec the child may only make system calls (another thread of the parent
// may have held the allocator's lock at the fork).
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the parent's
  int stdin_fd = -1;          // -1: the parent's
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_group = false;
  bool die_with_parent = false;
  int guard_link = -1;  // the read end of the guard's link; -1: no guard
  bool limit_data = false;
  rlim_t data_limit = RLIM_INFINITY;
  pid_t parent = 0;
  pid_t parent_group = 0;
};

// Tells the parent why the child could not start, then ends the child.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  // Four bytes to a pipe are written whole or not at all.
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Handlers of the parent would run its code in the child: back to the
// default action. Ignored signals stay ignored (as across exec), but SIGPIPE,
// which the parent ignores for itself, is restored.
void reset_signal_actions() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    // The C library's own signals refuse; they have nothing to reset.
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &default_action, nullptr);
  }
}

void close_range_of(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  // Kernels before 5.9.
  rlimit limit{};
  unsigned end = last;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur - 1 < end) {
    end = static_cast<unsigned>(limit.rlim_cur - 1);
  }
  for (unsigned fd = first; fd <= end && fd >= first; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor above 2 but `keep_a` and `keep_b` (-1: none).
void close_other_descriptors(int keep_a, int keep_b) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  unsigned from = STDERR_FILENO + 1;
  for (int keep : {keep_a, keep_b}) {
    if (keep < static_cast<int>(from)) continue;
    close_range_of(from, static_cast<unsigned>(keep) - 1);
    from = static_cast<unsigned>(keep) + 1;
  }
  close_range_of(from, UINT_MAX);
}

[[noreturn]] void exec_program(const ForkPlan& plan, int report_fd) {
  if (plan.limit_data) {
    // Set here, in the program's own process: the guard is a copy of the
    // parent and holds its whole address space.
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0) report_and_exit(report_fd, errno);
    const rlim_t lowered =
        limit.rlim_max == RLIM_INFINITY ? plan.data_limit : std::min(plan.data_limit, limit.rlim_max);
    limit.rlim_cur = lowered;
    limit.rlim_max = lowered;  // nor can the program raise it again
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) report_and_exit(report_fd, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(report_fd, errno);
}

// A parent-death signal, and the check that closes the race with a parent
// that ended before it was set.
void die_with(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

// What the guard does runs in a copy of a process that has other threads, and
// never execs: system calls only, no allocation, no locks.

// Writes `value` in decimal at `out`; returns the end.
char* put_decimal(char* out, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

// The parent of `pid` as its stat says; false when it cannot be read.
bool parent_of(pid_t pid, pid_t& parent) {
  char path[48];
  *put_text(put_decimal(put_text(path, "/proc/"), pid), "/stat") = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return false;
  // "pid (name) state ppid ...": the name may hold anything, ')' included.
  ssize_t at = got - 1;
  while (at >= 0 && text[at] != ')') --at;
  at += 4;  // past ") S "
  if (at >= got) return false;
  long value = 0;
  bool any = false;
  while (at < got && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at++] - '0');
    any = true;
  }
  parent = static_cast<pid_t>(value);
  return any;
}

// Whether the kernel lists each thread's children in /proc; the guard finds
// out once (set after the fork, so only the guard's copy changes).
bool proc_child_lists = true;

// Calls `each` with the name of every entry of the open directory `dir`,
// read straight from the kernel (no allocation: the guard runs this after a
// fork), then closes it.
template <std::size_t Size, typename Each>
void each_entry(int dir, Each&& each) {
  alignas(8) char entries[Size];
  while (true) {
    const long size = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (size <= 0) break;
    for (long offset = 0; offset < size;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      const char* entry = entries + offset;
      unsigned short length = 0;
      std::memcpy(&length, entry + 16, sizeof length);
      offset += length;
      each(entry + 19);
    }
  }
  ::close(dir);
}

// Calls `take` with each process whose parent is `parent`, looking at every
// process there is.
template <typename Take>
void scan_for_children(pid_t parent, Take&& take) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  each_entry<4096>(dir, [&](const char* name) {
    long pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') return;
      pid = pid * 10 + (*c - '0');
    }
    pid_t found = 0;
    if (name[0] != '\0' && parent_of(static_cast<pid_t>(pid), found) && found == parent) {
      take(static_cast<pid_t>(pid));
    }
  });
}

// Calls `take` with each child of `pid`, as the kernel lists them for each of
// its threads.
template <typename Take>
void for_each_child(pid_t pid, Take&& take) {
  if (!proc_child_lists) return scan_for_children(pid, take);
  char path[80];
  char* const task_end = put_text(put_decimal(put_text(path, "/proc/"), pid), "/task/");
  task_end[-1] = '\0';
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  task_end[-1] = '/';
  if (dir < 0) return;
  each_entry<2048>(dir, [&](const char* name) {
    if (name[0] < '0' || name[0] > '9') return;
    *put_text(put_text(task_end, name), "/children") = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // "pid pid pid ", read in pieces; a number may span two of them.
    char text[1024];
    long value = 0;
    bool in_number = false;
    while (true) {
      const ssize_t got = ::read(fd, text, sizeof text);
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          value = value * 10 + (text[i] - '0');
          in_number = true;
        } else if (in_number) {
          take(static_cast<pid_t>(value));
          value = 0;
          in_number = false;
        }
      }
    }
    if (in_number) take(static_cast<pid_t>(value));
    ::close(fd);
  });
}

// Sends `sig` to every descendant of the guard, whatever process group or
// session it moved to. The guard is a child subreaper: what its program left
// behind becomes its own child, so the whole tree hangs below it. The tree is
// listed first and signalled after, so that a parent that ends on the signal
// does not hide its children. A grandchild is signalled through a process
// descriptor taken while it is still the child it was listed as, so an id
// that passed to another process in between is never signalled.
void signal_descendants(pid_t guard, int sig) {
  constexpr int kMost = 4096;
  pid_t listed[kMost];
  pid_t listed_parent[kMost];
  int count = 0;
  const auto add_children = [&](pid_t parent) {
    for_each_child(parent, [&](pid_t child) {
      if (count < kMost) {
        listed[count] = child;
        listed_parent[count] = parent;
        ++count;
      }
    });
  };
  add_children(guard);
  for (int next = 0; next < count; ++next) add_children(listed[next]);
  for (int i = 0; i < count; ++i) {
    if (listed_parent[i] == guard) {
      // Unreaped until the guard reaps it: the id is still its own.
      ::kill(listed[i], sig);
      continue;
    }
    const int fd = pidfd_open(listed[i]);
    if (fd < 0) continue;
    pid_t parent = 0;
    if (parent_of(listed[i], parent) && (parent == listed_parent[i] || parent == guard)) pidfd_send_signal(fd, sig);
    ::close(fd);
  }
}

// Reaps every ended child of the guard; says whether any child is left, and
// keeps how the program ended in `program_end` when it is among them.
bool reap_children(pid_t program, siginfo_t& program_end, bool& program_ended) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return false;  // ECHILD: none left
    }
    if (info.si_pid == 0) return true;
    if (info.si_pid == program) {
      program_end = info;
      program_ended = true;
    }
  }
}

// Waits until a child of the guard has ended or `timeout_ms` passed.
void await_child_end(int child_events, int timeout_ms) {
  pollfd watched{child_events, POLLIN, 0};
  ::poll(&watched, child_events >= 0 ? 1 : 0, timeout_ms);
  signalfd_siginfo drained[8];
  if (child_events >= 0) {
    while (::read(child_events, drained, sizeof drained) > 0) {
    }
  }
}

// Kills every descendant of the guard and reaps them, until none is left or,
// for one that cannot end (stuck in the kernel), five seconds have passed.
void end_descendants(pid_t guard, pid_t program, siginfo_t& program_end, bool& program_ended, int child_events) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const time_t give_up = now.tv_sec + 5;
  while (true) {
    signal_descendants(guard, SIGKILL);
    if (!reap_children(program, program_end, program_ended)) return;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > give_up) return;
    // Children of the killed ones become the guard's own as their parents go.
    await_child_end(child_events, 10);
  }
}

// The guard of a process group: starts the program in its group, then waits
// for whichever comes first, the program's exit or the end of its parent
// (the last write end of the link closes). Signals for the program come over
// the link, one byte each, and go to every process the program started. Runs
// with every signal blocked, so that only SIGKILL ends it.
[[noreturn]] void run_guard(const ForkPlan& plan, int report_fd) {
  ::prctl(PR_SET_NAME, "lw-group-guard");
  // Whatever the program leaves behind, however far it moved away, becomes
  // the guard's to end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t guard = ::getpid();
  {
    char path[80];
    *put_text(put_decimal(put_text(put_decimal(put_text(path, "/proc/"), guard), "/task/"), guard), "/children") = '\0';
    proc_child_lists = ::access(path, R_OK) == 0;
  }
  // Children are reaped by the guard itself, also when the parent ignores
  // their end.
  struct sigaction default_child {};
  default_child.sa_handler = SIG_DFL;
  sigemptyset(&default_child.sa_mask);
  ::sigaction(SIGCHLD, &default_child, nullptr);
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  // -1 without signal descriptors: child ends are looked for every 100 ms.
  const int child_events = ::signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC);
  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) report_and_exit(report_fd, errno);
  const pid_t program = ::_Fork();
  if (program < 0) report_and_exit(report_fd, errno);
  if (program == 0) {
    ::close(exec_report[0]);
    ::close(report_fd);
    ::close(plan.guard_link);
    if (child_events >= 0) ::close(child_events);
    die_with(guard);
    exec_program(plan, exec_report[1]);
  }
  ::close(exec_report[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got == sizeof error) {
    siginfo_t ignored{};
    ::waitid(P_PID, static_cast<id_t>(program), &ignored, WEXITED);
    report_and_exit(report_fd, error);
  }
  ::close(report_fd);
  // The program holds its own standard streams; whoever reads them sees
  // their end when the program and what it started are gone.
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);

  siginfo_t ended{};
  bool program_ended = false;
  while (!program_ended) {
    pollfd watched[2] = {{plan.guard_link, POLLIN, 0}, {child_events, POLLIN, 0}};
    const int ready = ::poll(watched, child_events >= 0 ? 2 : 1, child_events >= 0 ? -1 : 100);
    if (ready > 0 && watched[0].revents != 0) {
      unsigned char requests[64];
      const ssize_t n = ::read(plan.guard_link, requests, sizeof requests);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          const int sig = requests[i];
          if (sig <= 0 || sig >= NSIG) continue;
          // The group's own members first (the guard sits out all but
          // SIGKILL, which would end it before the rest), then the tree.
          if (sig != SIGKILL && sig != SIGSTOP) ::kill(0, sig);
          signal_descendants(guard, sig);
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The parent has ended or let go of the handle.
        end_descendants(guard, program, ended, program_ended, child_events);
        ::kill(0, SIGKILL);
        ::_exit(128 + SIGKILL);
      }
    }
    if (child_events >= 0 && ready > 0 && watched[1].revents != 0) await_child_end(child_events, 0);
    reap_children(program, ended, program_ended);
  }

  // What the program left in the group goes too; the guard steps out of the
  // group first so that it lives to report. Its parent's group is gone only
  // when the parent is, and then nobody waits for the report. What left the
  // group goes as the guard's descendant.
  if (::setpgid(0, plan.parent_group) == 0) {
    ::kill(-guard, SIGKILL);
  } else {
    ::kill(0, SIGKILL);
  }
  end_descendants(guard, program, ended, program_ended, child_events);

  if (ended.si_code == CLD_EXITED) ::_exit(ended.si_status);
  // Ends the same way as the program, without a core file of the guard.
  const int sig = ended.si_status;
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  ::kill(guard, sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

[[noreturn]] void run_forked_child(const ForkPlan& plan, int report_fd) {
  if (plan.die_with_parent) die_with(plan.parent);
  reset_signal_actions();
  if (plan.own_group && ::setpgid(0, 0) != 0) report_and_exit(report_fd, errno);
  if (plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, STDIN_FILENO) < 0) report_and_exit(report_fd, errno);
  if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) report_and_exit(report_fd, errno);
  if (::dup2(plan.stderr_fd, STDERR_FILENO) < 0) report_and_exit(report_fd, errno);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report_and_exit(report_fd, errno);
  close_other_descriptors(report_fd, plan.guard_link);
  if (plan.guard_link >= 0) run_guard(plan, report_fd);
  exec_program(plan, report_fd);
}

// Forks and starts the child of `plan` on the fork thread; its process id, or
// why it did not start (then it has been reaped).
std::expected<pid_t, std::error_code> fork_child(ForkPlan plan) {
  std::expected<pid_t, std::error_code> outcome = std::unexpected(std::error_code{});
  ForkThread::instance().run([&] {
    Fd report_read, report_write;
    if (auto ec = make_pipe(report_read, report_write)) {
      outcome = std::unexpected(ec);
      return;
    }
    plan.parent = ::getpid();
    plan.parent_group = ::getpgrp();
    const pid_t pid = ::_Fork();
    if (pid == 0) run_forked_child(plan, report_write.get());
    if (pid < 0) {
      outcome = std::unexpected(last_error());
      return;
    }
    report_write.reset();
    int error = 0;
    ssize_t got = 0;
    do {
      got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got != sizeof error) {
      outcome = pid;
      return;
    }
    siginfo_t ignored{};
    ::waitid(P_PID, static_cast<id_t>(pid), &ignored, WEXITED);
    outcome = std::unexpected(std::error_code(error, std::system_category()));
  });
  return outcome;
}

// The plain start: posix_spawn, which does without copying this process.
int spawn_program(const std::string& program, std::vector<char*>& argv, std::vector<char*>& env,
                  const std::string& cwd, const SpawnRequest& request, const Fd& in_read, const Fd& out_write,
                  const Fd& err_write, pid_t& pid) {
  SpawnSetup setup;
  if (request.stdin_pipe) posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Descriptors that other code opened without close-on-exec (or opened while
  // another thread was spawning) must not reach the worker either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
  setup.set_attributes(request.own_process_group);
  return ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
}


}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::Exited) return fmt::format("exit status: {}", status.value);
  std::string text = fmt::format("signal: {}", status.value);
  if (const char* abbrev = ::sigabbrev_np(status.value); abbrev != nullptr) text += fmt::format(" (SIG{})", abbrev);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string os_error_name_text(const std::error_code& error) {
  const char* name = ::strerrorname_np(error.value());
  return fmt::format("{}: {}", name != nullptr ? name : std::to_string(error.value()), error.message());
}

namespace {

// What exec takes for a request: the program, its argument and environment
// vectors, the directory. Built in place and never moved, since the vectors
// point into the strings.
struct ExecLine {
  explicit ExecLine(const SpawnRequest& request)
      : program(request.program.string()), env(child_environment(request.env)), cwd(request.cwd.string()) {
    args.reserve(request.args.size() + 1);
    args.push_back(program);
    args.insert(args.end(), request.args.begin(), request.args.end());
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
  }
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<char*> env;
  std::string cwd;
};

}  // namespace

std::expected<StartedProcess, std::error_code> start_process(const SpawnRequest& request, int stdin_fd,
                                                             int stdout_fd, int stderr_fd) {
  ExecLine line(request);

  StartedProcess started;
  Fd guard_read;
  if (request.guard_group) {
    if (auto ec = make_pipe(guard_read, started.guard_link)) return std::unexpected(ec);
  }
  ForkPlan plan;
  plan.program = line.program.c_str();
  plan.argv = line.argv.data();
  plan.envp = line.env.data();
  plan.cwd = line.cwd.empty() ? nullptr : line.cwd.c_str();
  plan.stdin_fd = stdin_fd;
  plan.stdout_fd = stdout_fd;
  plan.stderr_fd = stderr_fd;
  plan.own_group = request.own_process_group || request.guard_group;
  plan.die_with_parent = request.die_with_parent;
  plan.guard_link = guard_read.get();
  if (request.data_limit) {
    plan.limit_data = true;
    plan.data_limit = static_cast<rlim_t>(*request.data_limit);
  }
  auto forked = fork_child(plan);
  if (!forked) return std::unexpected(forked.error());
  started.pid = *forked;
  return started;
}

std::expected<Spawned, std::error_code> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                            const SpawnRequest& request) {
  Fd out_read, out_write, err_read, err_write, in_read, in_write;
  if (auto ec = make_pipe(out_read, out_write)) return std::unexpected(ec);
  if (auto ec = make_pipe(err_read, err_write)) return std::unexpected(ec);
  if (request.stdin_pipe) {
    if (auto ec = make_pipe(in_read, in_write)) return std::unexpected(ec);
  }
  pid_t pid = 0;
  Fd guard_link;
  if (request.die_with_parent || request.guard_group || request.data_limit) {
    auto started = start_process(request, request.stdin_pipe ? in_read.get() : -1, out_write.get(), err_write.get());
    if (!started) return std::unexpected(started.error());
    pid = started->pid;
    guard_link.reset(started->guard_link.release());
  } else {
    ExecLine line(request);
    const int rc =
        spawn_program(line.program, line.argv, line.env, line.cwd, request, in_read, out_write, err_write, pid);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  }
  out_write.reset();
  err_write.reset();
  in_read.reset();

  std::shared_ptr<ChildProcess> child(new ChildProcess(executor, pid, request.use_pidfd, guard_link.release()));
  Spawned spawned{std::move(child), asio::posix::stream_descriptor(executor, out_read.release()),
                  asio::posix::stream_descriptor(executor, err_read.release()), std::nullopt};
  if (request.stdin_pipe) spawned.stdin_pipe.emplace(executor, in_write.release());
  return spawned;
}


ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, bool use_pidfd, int guard_link)
    : executor_(executor), pid_(pid), guard_link_(guard_link) {
  if (!use_pidfd) return;
  // The process is our unreaped child, so the id cannot name another process
  // yet. Without process file descriptors (kernels before 5.3, or no
  // descriptor left) the exit is polled instead.
  const int fd = pidfd_open(pid);
  if (fd < 0) return;
  pidfd_ = fd;
  boost::system::error_code ec;
  pidfd_watch_.emplace(executor);
  pidfd_watch_->assign(fd, ec);
  // Not watchable by the event loop: the exit is polled, signals still go
  // through the descriptor.
  if (ec) pidfd_watch_.reset();
}

ChildProcess::~ChildProcess() {
  // The watch only borrows the descriptor; it is closed here, once.
  if (pidfd_watch_) pidfd_watch_->release();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (guard_link_ >= 0) ::close(guard_link_);
}

std::error_code ChildProcess::send_signal(int sig) {
  std::lock_guard lock(mutex_);
  // Once reaped, the id may already belong to another process.
  if (reaped_) return {ESRCH, std::system_category()};
  const int rc = pidfd_ >= 0 ? pidfd_send_signal(pidfd_, sig) : ::kill(pid_, sig);
  return rc == 0 ? std::error_code{} : last_error();
}

std::error_code ChildProcess::signal_group(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_) return {ESRCH, std::system_category()};
  if (guard_link_ >= 0 && sig > 0) {
    // The guard passes it on, also to what left the group.
    const auto request = static_cast<unsigned char>(sig);
    ssize_t written = 0;
    do {
      written = ::write(guard_link_, &request, 1);
    } while (written < 0 && errno == EINTR);
    return written == 1 ? std::error_code{} : last_error();
  }
  return ::killpg(pid_, sig) == 0 ? std::error_code{} : last_error();
}

std::optional<ChildProcess::Outcome> ChildProcess::try_reap() {
  std::lock_guard lock(mutex_);
  if (outcome_) return outcome_;
  siginfo_t info{};
  int rc = 0;
  do {
    rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Someone else reaped it (or it was never ours): it must not be signalled.
    outcome_ = std::unexpected(last_error());
  } else if (info.si_pid == 0) {
    return std::nullopt;
  } else {
    outcome_ = status_from(info);
  }
  reaped_ = true;
  return outcome_;
}

asio::awaitable<ChildProcess::Outcome> ChildProcess::wait() {
  // The readiness check below cancels a wait that it has just queued; on a
  // strand of its own nothing can resume this coroutine in between.
  co_return co_await asio::co_spawn(asio::make_strand(executor_), wait_on_strand(), asio::use_awaitable);
}

asio::awaitable<ChildProcess::Outcome> ChildProcess::wait_on_strand() {
  using WaitSignature = void(boost::system::error_code);
  const auto token = asio::as_tuple(asio::use_awaitable);
  std::optional<asio::steady_timer> timer;
  while (true) {
    if (auto outcome = try_reap()) co_return *outcome;
    if (pidfd_watch_) {
      // A process file descriptor turns readable when the process exits. The
      // reactor reports that edge once: if it came before the wait was
      // queued the wait would sleep forever, so readiness is checked again
      // after queueing and the wait cut short when it is already there.
      auto [ec] = co_await asio::async_initiate<decltype(token), WaitSignature>(
          [this](auto handler) {
            pidfd_watch_->async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
            pollfd ready{pidfd_, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0) pidfd_watch_->cancel();
          },
          token);
      if (ec && ec != asio::error::operation_aborted) {
        // The reactor will not watch it; fall back to polling. The descriptor
        // itself stays open for signalling.
        pidfd_watch_->release();
        pidfd_watch_.reset();
      }
    } else {
      if (!timer) timer.emplace(co_await asio::this_coro::executor);
      timer->expires_after(kPollPeriod);
      co_await timer->async_wait(token);
    }
  }
}

}  // namespace scheduler::common::process
