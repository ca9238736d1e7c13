#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>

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

std::expected<Spawned, std::error_code> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                            const SpawnRequest& request) {
  Fd out_read, out_write, err_read, err_write, in_read, in_write;
  if (auto ec = make_pipe(out_read, out_write)) return std::unexpected(ec);
  if (auto ec = make_pipe(err_read, err_write)) return std::unexpected(ec);
  if (request.stdin_pipe) {
    if (auto ec = make_pipe(in_read, in_write)) return std::unexpected(ec);
  }

  SpawnSetup setup;
  if (request.stdin_pipe) posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Descriptors that other code opened without close-on-exec (or opened while
  // another thread was spawning) must not reach the worker either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  std::string cwd = request.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());

  setup.set_attributes(request.own_process_group);

  std::string program = request.program.string();
  std::vector<std::string> args;
  args.reserve(request.args.size() + 1);
  args.push_back(program);
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto env = child_environment(request.env);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
  out_write.reset();
  err_write.reset();
  in_read.reset();
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  std::shared_ptr<ChildProcess> child(new ChildProcess(executor, pid, request.use_pidfd));
  Spawned spawned{std::move(child), asio::posix::stream_descriptor(executor, out_read.release()),
                  asio::posix::stream_descriptor(executor, err_read.release()), std::nullopt};
  if (request.stdin_pipe) spawned.stdin_pipe.emplace(executor, in_write.release());
  return spawned;
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, bool use_pidfd)
    : executor_(executor), pid_(pid) {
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
