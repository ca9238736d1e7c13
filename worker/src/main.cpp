/*
 * Entry point of the worker: parses the command line, runs setup and exits if asked, otherwise
 * validates the scheduler URL and runs the worker loop on a single-threaded io_context. SIGTERM or
 * SIGINT asks the loop to shut down, and the loop's completion sets the exit status.
 */
#include <csignal>
#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "worker/cli.hpp"
#include "worker/http_client.hpp"
#include "worker/log.hpp"
#include "worker/loop.hpp"
#include "worker/setup.hpp"

int main(int argc, char** argv) {
  auto options = worker::parse_command_line(argc, argv, std::cout, std::cerr);
  // Help ends with 0 and a usage error with 2, as carried in CliExit.
  if (!options) return options.error().code;
  if (options->setup) return worker::run_setup(options->status, std::cout);

  auto url = worker::parse_scheduler_url(options->scheduler_url);
  if (!url) {
    std::cerr << "error: " << url.error() << "\n";
    return 2;
  }
  // A child that closed its input early must not end the worker.
  std::signal(SIGPIPE, SIG_IGN);

  // The concurrency hint of 1 tells the context it is run from one thread only.
  boost::asio::io_context io(1);
  worker::HttpTransport transport(io.get_executor(), *url);
  worker::Settings settings;
  settings.api_base = url->base;
  settings.interval = options->interval;
  worker::Worker loop(io.get_executor(), transport, settings);

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&loop](const boost::system::error_code& ec, int) {
    if (!ec) loop.shutdown();
  });
  int status = 0;
  boost::asio::co_spawn(io, loop.run(), [&](std::exception_ptr failure) {
    // Cancelling the signal wait removes the last pending work, so io.run can return once the loop
    // has finished.
    signals.cancel();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      worker::log::error(fmt::format("worker failed: {}", e.what()));
    }
    status = 1;
  });
  worker::log::info(fmt::format("worker started for {} (interval {}ms)", url->base, options->interval.count()));
  io.run();
  // 0 when the loop ended normally, 1 when it threw.
  return status;
}
