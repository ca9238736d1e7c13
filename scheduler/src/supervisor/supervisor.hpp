#pragma once

// The supervisor of the worker processes: starts the configured number of
// `loomwright-worker` processes beside the server, shows their output behind
// their names, starts a worker again a second after it exits (up to five
// starts of a worker in all), and stops them all in order at shutdown.
//
//   supervisor::Supervisor workers(cli.workers, port, cli.worker_poll_interval);
//   auto started = co_await workers.start();
//   if (!started) { ... started.error() ... }
//   ...
//   co_await workers.shutdown();

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace scheduler::supervisor {

class WorkerRecord;

// Knobs that tests shorten; the defaults are the server's behaviour.
struct Options {
  // Between a worker's exit and its restart.
  std::chrono::milliseconds restart_delay{std::chrono::seconds(1)};
  // Shutdown: how often the workers are probed after SIGTERM, how long they
  // get before SIGKILL, and the pause after the SIGKILL wave.
  std::chrono::milliseconds probe_period{200};
  std::chrono::milliseconds kill_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds kill_pause{500};
  // The worker program; nothing: worker_binary_path(), looked up at every start.
  std::optional<std::filesystem::path> program;
  // Where the workers' output lines go (the server's standard output). The
  // prefixes are coloured when it is a terminal.
  int output_fd = STDOUT_FILENO;
  // Where every worker started is written down, so that a later server can
  // kill what this one left running; nothing: no record.
  std::shared_ptr<WorkerRecord> record;
};

// Why `start` failed: "failed to start worker {}" and its causes, outermost
// first (what went wrong, then the operating system's error).
struct StartError {
  std::string message;
  std::vector<std::string> causes;
};

class Supervisor {
 public:
  // Cannot fail; nothing is started yet.
  Supervisor(std::size_t worker_count, std::uint16_t port, std::optional<std::string> poll_interval,
             Options options = {});

  // Starts workers 1 to worker_count one after the other, each with its two
  // output forwarders and its monitor as detached tasks on the calling
  // coroutine's executor. When a worker does not start, logs why, stops the
  // workers already started (shutdown) and returns the error.
  boost::asio::awaitable<std::expected<void, StartError>> start();

  // Stops every worker: no more restarts, SIGTERM to all, probes until all
  // are gone or the deadline passes, then SIGKILL to the survivors and a
  // short pause. Signals reach only processes that are still our unreaped
  // children; a worker that has ended for good is reported like a process
  // that is gone. Never fails: failed signals are logged. The table of
  // workers is left as it was; the record, with every worker stopped, is
  // removed.
  boost::asio::awaitable<void> shutdown();

  // The workers in the table by name, with the process id of their latest
  // start (also for those that have ended for good).
  std::map<std::string, std::uint32_t> workers() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace scheduler::supervisor
