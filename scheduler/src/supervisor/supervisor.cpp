/*
 * Starts a fixed number of worker processes, shows their output, restarts them when they exit and
 * stops them on shutdown. Supervisor owns a Shared block by shared_ptr, and each detached monitor
 * holds its own copy. Shared carries the configuration, the name-to-process table and the
 * shutting-down flag. start() launches worker-1 to worker-N in order, giving each two forwarders
 * and a monitor, and the monitor waits on the child and relaunches it through launch(). shutdown()
 * sets the flag, snapshots the table, sends SIGTERM, polls until the processes are gone or a
 * deadline passes, then sends SIGKILL to any survivors.
 */
#include "supervisor/supervisor.hpp"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/log.hpp"
#include "support/utf8.hpp"
#include "supervisor/binary_path.hpp"
#include "supervisor/forward.hpp"
#include "supervisor/process.hpp"
#include "supervisor/worker_record.hpp"

namespace scheduler::supervisor {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "scheduler::supervisor";

// Starts of one worker in all: the first start and four restarts.
constexpr std::uint32_t kMaxStarts = 5;

}  // namespace

// This state is shared by the Supervisor and its monitor coroutines, which keep it alive through
// their own shared_ptr copies.
struct Supervisor::Shared {
  struct WorkerEntry {
    std::shared_ptr<ChildProcess> child;
    // The pid is copied at launch so that workers() and the shutdown logs can read it without
    // calling into the child.
    std::uint32_t pid = 0;
  };

  Shared(std::size_t worker_count, std::uint16_t port, std::optional<std::string> poll_interval, Options options)
      : poll_interval(std::move(poll_interval)), worker_count(worker_count), port(port), options(std::move(options)) {}

  // Monitors read the flag under a shared lock, while shutdown() takes the unique lock to set it.
  bool is_shutting_down() const {
    std::shared_lock lock(shutting_down_mutex);
    return shutting_down;
  }

  const std::optional<std::string> poll_interval;
  const std::size_t worker_count;
  const std::uint16_t port;
  const Options options;

  // Lock order, where both are held: shutting_down_mutex, then processes_mutex.
  mutable std::shared_mutex processes_mutex;
  // Keyed by worker name; entries are replaced on restart, never removed.
  std::map<std::string, WorkerEntry> processes;  // guarded by processes_mutex

  mutable std::shared_mutex shutting_down_mutex;
  bool shutting_down = false;  // guarded by shutting_down_mutex
};

namespace {

using Shared = Supervisor::Shared;

// Holds a started process's pid and pipe ends; start_forwarders moves the pipes out.
struct Launched {
  std::uint32_t pid = 0;
  asio::posix::stream_descriptor stdout_pipe;
  asio::posix::stream_descriptor stderr_pipe;
};

// start() places message first among its own causes, followed by these entries.
struct LaunchError {
  std::string message;
  std::vector<std::string> causes;
};

std::vector<std::string> worker_args(const Shared& shared) {
  std::vector<std::string> args{"--scheduler-url", fmt::format("http://127.0.0.1:{}", shared.port)};
  if (shared.poll_interval) {
    args.emplace_back("--interval");
    args.push_back(*shared.poll_interval);
  }
  return args;
}

// Starts the worker process and puts it in the table under `name`, replacing
// the entry of an earlier process of that worker. `verb` names the attempt
// in the error: "spawn" for the first start, "restart" for the others.
std::expected<Launched, LaunchError> launch(Shared& shared, const asio::any_io_executor& executor,
                                            const std::string& name, std::string_view verb) {
  SpawnRequest request{shared.options.program.value_or(worker_binary_path()), worker_args(shared)};
  // A worker left behind by a server that was killed would go on claiming
  // sessions for nobody.
  request.die_with_parent = true;
  auto spawned = ChildProcess::spawn(executor, request);
  if (!spawned) {
    return std::unexpected(LaunchError{
        fmt::format("failed to {} {} from {}", verb, name, support::utf8_lossy(request.program.string())),
        {os_error_text(spawned.error())}});
  }
  const std::uint32_t pid = spawned->process->pid();
  // The pid goes to the record before the table entry is written; shutdown() clears the record at
  // its end.
  if (shared.options.record) shared.options.record->add(static_cast<pid_t>(pid));
  {
    std::unique_lock lock(shared.processes_mutex);
    // On a restart this replaces the earlier process's entry under the same name.
    shared.processes.insert_or_assign(name, Shared::WorkerEntry{std::move(spawned->process), pid});
  }
  return Launched{pid, std::move(spawned->stdout_pipe), std::move(spawned->stderr_pipe)};
}

void start_forwarders(const asio::any_io_executor& executor, const Shared& shared, const std::string& name,
                      const std::string& color, Launched& launched) {
  // Both forwarders run detached until their pipe reaches its end, and nothing awaits them.
  asio::co_spawn(executor,
                 forward_output(std::move(launched.stdout_pipe), name, color, shared.options.output_fd),
                 asio::detached);
  asio::co_spawn(executor,
                 forward_output(std::move(launched.stderr_pipe), name, color, shared.options.output_fd),
                 asio::detached);
}

asio::awaitable<void> sleep_for(asio::steady_timer& timer, std::chrono::milliseconds duration) {
  timer.expires_after(duration);
  // as_tuple absorbs a cancelled or failed wait, so the sleep simply returns either way.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Watches one worker: each time its process exits, starts it again after the
// restart delay, until the shutdown begins, the worker has been started five
// times, or a restart fails.
asio::awaitable<void> monitor_process(std::shared_ptr<Shared> shared, std::string name, std::string color) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  std::uint32_t exits = 0;
  while (true) {
    std::shared_ptr<ChildProcess> child;
    {
      std::shared_lock lock(shared->processes_mutex);
      // A name missing from the table ends the monitor at the next check.
      if (auto it = shared->processes.find(name); it != shared->processes.end()) child = it->second.child;
    }
    if (!child) co_return;
    const auto outcome = co_await child->wait();
    // Drops this coroutine's reference before the restart delay.
    child.reset();

    // Exits caused by shutdown's signals are neither reported nor restarted.
    if (shared->is_shutting_down()) co_return;
    if (outcome) {
      log::warn(kTarget, fmt::format("Process {} exited unexpectedly with {}", name, describe(*outcome)));
    } else {
      log::warn(kTarget, fmt::format("Process {} exited unexpectedly: {}", name, os_error_text(outcome.error())));
    }
    ++exits;
    // Exits 1 to 4 lead to starts 2 to 5, and the fifth exit stops the worker, for five starts in
    // all.
    if (exits >= kMaxStarts) {
      log::warn(kTarget, fmt::format("Process {} exceeded max retries ({}), not restarting", name, kMaxStarts));
      co_return;
    }
    // After the first exit, exits = 1, so the message reads "attempt 2/5".
    log::warn(kTarget, fmt::format("Restarting {} (attempt {}/{}) in 1 second...", name, exits + 1, kMaxStarts));
    co_await sleep_for(timer, shared->options.restart_delay);

    std::optional<std::expected<Launched, LaunchError>> restarted;
    {
      // Held until the new process is in the table: a shutdown that sets the
      // flag meanwhile waits, and its snapshot then holds the new process.
      std::shared_lock flag(shared->shutting_down_mutex);
      // When the flag is already set, restarted stays empty and the monitor ends quietly just
      // below.
      if (!shared->shutting_down) restarted = launch(*shared, executor, name, "restart");
    }
    if (!restarted) co_return;
    if (!*restarted) {
      log::warn(kTarget, fmt::format("Failed to restart {}: {}", name, restarted->error().message));
      co_return;
    }
    log::info(kTarget, fmt::format("Restarted {} (PID: {})", name, (*restarted)->pid));
    // The new pipes get new forwarders; the old forwarders end when their pipes reach end of
    // input.
    start_forwarders(executor, *shared, name, color, **restarted);
  }
}

}  // namespace

Supervisor::Supervisor(std::size_t worker_count, std::uint16_t port, std::optional<std::string> poll_interval,
                       Options options)
    : shared_(std::make_shared<Shared>(worker_count, port, std::move(poll_interval), std::move(options))) {}

asio::awaitable<std::expected<void, StartError>> Supervisor::start() {
  const auto executor = co_await asio::this_coro::executor;
  // A worker_count of 0 starts nothing and reports success.
  for (std::size_t number = 1; number <= shared_->worker_count; ++number) {
    const std::string name = fmt::format("worker-{}", number);
    const std::string color = worker_color(name, shared_->options.output_fd);
    auto launched = launch(*shared_, executor, name, "spawn");
    if (!launched) {
      log::warn(kTarget, fmt::format("Worker {} failed to start: {}. Cleaning up already-started workers...", number,
                                     launched.error().message));
      // Workers started earlier are stopped, and their monitors see the flag and end.
      co_await shutdown();
      // For example, the error is "failed to start worker 2", whose causes are launch's message
      // followed by the OS error text.
      StartError error{fmt::format("failed to start worker {}", number), {launched.error().message}};
      error.causes.insert(error.causes.end(), launched.error().causes.begin(), launched.error().causes.end());
      co_return std::unexpected(std::move(error));
    }
    log::info(kTarget, fmt::format("Started {} (PID: {})", name, launched->pid));
    start_forwarders(executor, *shared_, name, color, *launched);
    // The monitor receives its own copy of shared_, which keeps the table alive after the
    // Supervisor goes away.
    asio::co_spawn(executor, monitor_process(shared_, name, color), asio::detached);
  }
  co_return std::expected<void, StartError>{};
}

asio::awaitable<void> Supervisor::shutdown() {
  const Options& options = shared_->options;
  log::info(kTarget, "Shutting down workers...");
  {
    std::unique_lock lock(shared_->shutting_down_mutex);
    // A monitor that wakes after this point sees the flag and does not relaunch.
    shared_->shutting_down = true;
  }

  struct Target {
    std::uint32_t pid;
    std::string name;
    std::shared_ptr<ChildProcess> child;
  };
  std::vector<Target> snapshot;
  {
    std::shared_lock lock(shared_->processes_mutex);
    // The snapshot holds copies of the children's pointers, so signalling and probing need no lock
    // and stay valid if a restart replaces a table entry.
    for (const auto& [name, entry] : shared_->processes) snapshot.push_back({entry.pid, name, entry.child});
  }

  for (const auto& target : snapshot) {
    if (auto ec = target.child->send_signal(SIGTERM)) {
      log::warn(kTarget, fmt::format("Failed to send SIGTERM to {}: {}", target.name, os_error_name_text(ec)));
    } else {
      log::info(kTarget, fmt::format("Sent SIGTERM to {} (PID {})", target.name, target.pid));
    }
  }

  // A signal 0 that reports no error is taken to mean the process still exists.
  const auto is_alive = [](const Target& target) { return !target.child->send_signal(0); };
  const auto deadline = std::chrono::steady_clock::now() + options.kill_deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool deadline_passed = false;
  // The deadline is checked before each sleep, so polling runs at most one probe_period past it.
  while (std::ranges::any_of(snapshot, is_alive)) {
    if (std::chrono::steady_clock::now() > deadline) {
      deadline_passed = true;
      break;
    }
    co_await sleep_for(timer, options.probe_period);
  }

  if (deadline_passed) {
    for (const auto& target : snapshot) {
      if (!is_alive(target)) continue;
      log::warn(kTarget, fmt::format("Worker {} still alive after 10s, sending SIGKILL", target.name));
      target.child->send_signal(SIGKILL);
    }
    // This gives killed processes time to exit before the record is cleared.
    co_await sleep_for(timer, options.kill_pause);
  }
  // The record is cleared whether or not SIGKILL was needed.
  if (options.record) options.record->clear();
  log::info(kTarget, "All workers shut down");
}

// Entries are never removed, so the map also lists workers whose latest process has exited, keyed
// to that process's pid.
std::map<std::string, std::uint32_t> Supervisor::workers() const {
  std::shared_lock lock(shared_->processes_mutex);
  std::map<std::string, std::uint32_t> pids;
  for (const auto& [name, entry] : shared_->processes) pids.emplace(name, entry.pid);
  return pids;
}

}  // namespace scheduler::supervisor
