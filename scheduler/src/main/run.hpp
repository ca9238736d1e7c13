#pragma once

// The server program: entry, start-up sequence and shutdown signal.

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "main/cli.hpp"
#include "main/error_chain.hpp"

namespace scheduler::main {

using RunResult = std::expected<void, ErrorChain>;

// The process entry: parses the command line, runs setup mode or installs the
// logger and runs the server on a multi-threaded runtime. Returns the exit
// status: 0 after a graceful shutdown, a successful setup, help or version;
// 1 after an error (printed to standard error); 2 after a usage error.
int entry(int argc, char** argv);

// Installs the process-wide logger with the filter of LOOMWRIGHT_LOG.
void init_logging();

// Brings the server up in order, serves until a shutdown signal (or until the
// HTTP server ends by itself), then stops the workers and the HTTP server in
// that order. A failed start-up step ends it with that step's context over
// the cause.
boost::asio::awaitable<RunResult> run(Cli cli);

// The wait for SIGINT or SIGTERM. The handlers are installed on construction:
// until then either signal has its default action and ends the process.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& executor);

  // Completes at the first SIGINT or SIGTERM and logs which one came. Later
  // ones, while this object lives, have no effect.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
};

}  // namespace scheduler::main
