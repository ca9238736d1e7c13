#include "main/run.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/broadcast.hpp"
#include "app/create_app.hpp"
#include "app/server.hpp"
#include "app/signal.hpp"
#include "app/state.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "main/database_key.hpp"
#include "main/environment.hpp"
#include "main/liveness.hpp"
#include "main/recovery_config.hpp"
#include "main/setup.hpp"
#include "main/wiki_index.hpp"
#include "services/worktree.hpp"
#include "db/sessions_control.hpp"
#include "queue/task_queue.hpp"
#include "search/wiki_search.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/worker_record.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"

namespace scheduler::main {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "loomwright";

// A failure the process cannot run on with, like a signal handler that cannot
// be installed.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

int exit_status(const RunResult& result) {
  if (result) return 0;
  print_error(result.error());
  return 1;
}

std::string database_url(const Cli& cli) {
  return cli.db_url.value_or(fmt::format("sqlite://scheduler-{}.db", cli.port));
}

// "SELECT 1" on a leased connection; the error is the access layer's text.
std::expected<void, std::string> health_check(const db::DbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error().message));
  if (auto ok = (*lease)->execute("SELECT 1"); !ok) return std::unexpected(std::move(ok.error().message));
  return {};
}

std::string index_directory(const Cli& cli) {
  return cli.wiki_index_dir.value_or(fmt::format("wiki-index-{}", cli.port));
}

// "127.0.0.1:9456", "[::1]:9456".
std::string socket_address(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// How the HTTP server task ended: nothing while it runs, then the exception
// that ended it (null when serving stopped normally).
struct ServerTask {
  app::Signal ended;
  std::exception_ptr failure;  // written once, before `ended` is triggered
};

std::string describe(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return fmt::format("unexpected exception: {}", e.what());
  } catch (...) {
    return "unexpected exception";
  }
}

// Runs `run` on a multi-threaded runtime until it completes. Tasks it leaves
// running end with the process.
RunResult run_on_runtime(Cli cli) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  // While `run` waits on the blocking pool the runtime has nothing of its own
  // queued; the guard keeps its threads from leaving.
  auto guard = asio::make_work_guard(io);
  std::optional<RunResult> outcome;
  asio::co_spawn(io, run(std::move(cli)), [&](std::exception_ptr ep, RunResult result) {
    outcome = ep ? RunResult(std::unexpected(ErrorChain(describe(ep)))) : std::move(result);
    io.stop();
  });
  {
    std::vector<std::jthread> runners;
    for (unsigned index = 1; index < threads; ++index) runners.emplace_back([&io] { io.run(); });
    io.run();
  }
  if (!outcome) return std::unexpected(ErrorChain("the runtime stopped before the server did"));
  return std::move(*outcome);
}

}  // namespace

void init_logging() { log::init(std::getenv("LOOMWRIGHT_LOG")); }

int entry(int argc, char** argv) {
  // A closed log reader must not kill the server; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  auto cli = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!cli) return cli.error().status;
  if (cli->setup) return exit_status(run_setup(*cli));

  init_logging();
  log::info(kTarget, "Loomwright starting...");
  log::info(kTarget, fmt::format("Configuration: port={}, workers={}", cli->port, cli->workers));
  return exit_status(run_on_runtime(std::move(*cli)));
}

asio::awaitable<RunResult> run(Cli cli) {
  const auto executor = co_await asio::this_coro::executor;
  const bool dev_mode = read_dev_mode(std::getenv("DEV_MODE"));

  const std::string db_url = database_url(cli);
  log::info(kTarget, fmt::format("Connecting to database: {}", db::pool::mask_url(db_url)));
  auto pool = co_await support::run_blocking([&] { return db::DbPool::connect(db_url); });
  if (!pool) co_return std::unexpected(with_context("Failed to create database pool", std::move(pool.error())));

  // Awaited results are held in variables before they are tested: g++ 12 can
  // corrupt the coroutine frame when a co_await sits in a condition.
  auto healthy = co_await support::run_blocking([&] { return health_check(*pool); });
  if (!healthy) {
    co_return std::unexpected(with_context(
        "Database connection health check failed - verify database is accessible", std::move(healthy.error())));
  }
  log::info(kTarget, "Database connection established and verified");

  log::info(kTarget, "Running database migrations...");
  auto migrated = co_await support::run_blocking([&] { return db::migrations::run_migrations(*pool); });
  if (!migrated) {
    co_return std::unexpected(with_context("Failed to run database migrations", migrated.error()));
  }
  log::info(kTarget, "Database migrations completed successfully");

  log::info(kTarget, "Initializing task queue...");
  auto queue = std::make_shared<queue::TaskQueue>(*pool);
  auto pending = co_await queue::count(*queue);
  if (!pending) co_return std::unexpected(with_context("Failed to get task queue length", pending.error()));
  log::info(kTarget, fmt::format("Task queue initialized with {} pending tasks", *pending));

  PublicUrlSetting public_url = read_public_url(std::getenv("PUBLIC_URL"));
  if (public_url.rejected) {
    log::warn(kTarget, "PUBLIC_URL must start with http:// or https://; ignoring invalid value",
              {{"public_url", *public_url.rejected}});
  }
  if (public_url.url) log::info(kTarget, "Using PUBLIC_URL for agent card", {{"public_url", *public_url.url}});

  const std::string index_dir = index_directory(cli);
  auto search = std::make_shared<search::WikiSearch>(index_dir);
  log::info(kTarget, "Initializing wiki search index", {{"dir", index_dir}});
  const auto rebuild_started = std::chrono::steady_clock::now();
  auto rebuilt = co_await support::run_blocking([&] { return rebuild_wiki_index(*pool, *search); });
  if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rebuild_started);
  log::info(kTarget, "Wiki search index rebuild complete",
            {{"projects", rebuilt->projects}, {"pages", rebuilt->pages}, {"elapsed_ms", elapsed_ms.count()}});

  // Only the event streams subscribe; no receiver is kept here.
  app::EventSender events = app::EventSender::channel(256);

  // The first liveness scan's cut-off: a session that has not moved since
  // before this start is stale at once.
  const support::UtcTime start_time = support::now_utc();
  const RecoveryConfig recovery = RecoveryConfig::from_env();

  // Bound before anything that names the port is built, so that port 0 (a
  // free port) is written everywhere as the port actually bound.
  const std::string requested_address = socket_address(cli.bind, cli.port);
  log::info(kTarget, fmt::format("Binding to {}", requested_address));
  // Every idle client holds a descriptor: take all the operating system
  // allows, and hold fewer connections than that so that the database, git
  // and the workers always find one.
  const std::uint64_t open_file_limit = app::raise_open_file_limit();
  app::ServerOptions server_options;
  server_options.max_connections = app::max_connections(cli.max_connections, open_file_limit);
  auto server = std::make_shared<app::Server>(executor, server_options);
  auto bound = server->listen(cli.bind.to_string(), cli.port);
  if (!bound) {
    co_return std::unexpected(with_context(fmt::format("Failed to bind to {}", requested_address), bound.error()));
  }
  const std::uint16_t port = *bound;
  const std::string address = socket_address(cli.bind, port);

  const std::string base_url = fmt::format("http://{}:{}", app::loopback_host, port);
  app::AppState state =
      app::AppState::create(*pool, queue, base_url, std::move(public_url.url), port, events, search);
  // Stops asked before the last exit whose turns may still run on a worker
  // that outlived it.
  auto stops = co_await pool->run([](db::Conn& c) { return db::sessions::list_stop_requests(c); });
  if (!stops) co_return std::unexpected(with_context("Failed to read pending stop requests", stops.error()));
  for (std::string& id : *stops) state.pending_stops.insert(std::move(id));
  app::App application = app::create_app(state, dev_mode, port, address);

  if (dev_mode) {
    log::info(kTarget, fmt::format("Starting scheduler on {} (DEV_MODE: redirecting to Vite dev server at {}:{})",
                                   address, app::loopback_host, state.vite_dev_port));
  } else {
    log::info(kTarget, fmt::format("Starting scheduler on {} (PRODUCTION: serving embedded static files)", address));
  }
  log::info(kTarget, "Liveness detection configured",
            {{"liveness_interval_secs", recovery.liveness_interval_secs},
             {"recovery_grace_secs", recovery.recovery_grace_secs},
             {"max_recovery_attempts", recovery.max_recovery_attempts}});
  LivenessRunner liveness(executor, *pool, *queue, events, state.pending_stops,
                          LivenessSchedule{recovery.max_recovery_attempts, recovery.recovery_grace_secs,
                                           recovery.liveness_interval_secs, start_time});

  // Workers that an earlier server on this database left running would claim
  // sessions beside the ones started here.
  auto record = co_await support::run_blocking([&] {
    const std::string database = database_key(db_url, *pool);
    supervisor::stop_leftover_workers(database);
    // Earlier releases named a PostgreSQL database by its URL's text.
    if (pool->backend() == db::DbBackend::Postgres && database != db_url) supervisor::stop_leftover_workers(db_url);
    // Private git directories of views that a killed server had open.
    worktree::clear_leftover_views();
    return cli.workers > 0 ? supervisor::WorkerRecord::create(database) : nullptr;
  });
  std::optional<supervisor::Supervisor> workers;
  if (cli.workers > 0) {
    workers.emplace(cli.workers, port, cli.worker_poll_interval, supervisor::Options{.record = std::move(record)});
  }

  // The task owns the server, so the server outlives it even when start-up
  // fails after this point and leaves it running until the process ends.
  auto server_task = std::make_shared<ServerTask>();
  asio::co_spawn(
      executor,
      [server, application = std::move(application)]() mutable -> asio::awaitable<void> {
        co_await server->run(std::move(application));
      },
      [server_task](std::exception_ptr failure) {
        server_task->failure = failure;
        server_task->ended.trigger();
      });

  if (workers) {
    auto started = co_await workers->start();
    if (!started) {
      co_await liveness.stop();
      co_return std::unexpected(ErrorChain(std::move(started.error().message), std::move(started.error().causes)));
    }
  }

  // Installed right before the ready line: whoever waits for that line may
  // signal at once, while a signal before it still ends the process outright.
  ShutdownSignal shutdown(executor);
  log::info(kTarget,
            fmt::format("Loomwright ready — scheduler and {} workers running on port {}", cli.workers, port));

  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await (shutdown.wait() || server_task->ended.wait());
  const bool server_ended = first.index() == 1;
  if (server_ended) log::warn(kTarget, "Server exited unexpectedly, shutting down workers...");
  // A request waiting on git must not hold the stop up.
  worktree::stop_git_runs();

  if (workers) co_await workers->shutdown();

  if (!server_ended) {
    server->stop();
    co_await server_task->ended.wait();
  }
  co_await liveness.stop();
  if (server_task->failure) co_return std::unexpected(ErrorChain(describe(server_task->failure)));
  log::info(kTarget, "Loomwright shut down gracefully");
  co_return RunResult{};
}

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& executor) : signals_(executor) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  if (ec) fatal(fmt::format("Failed to install Ctrl+C handler: {}", ec.message()));
  signals_.add(SIGTERM, ec);
  if (ec) fatal(fmt::format("Failed to install SIGTERM handler: {}", ec.message()));
}

asio::awaitable<void> ShutdownSignal::wait() {
  auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  log::info(kTarget, signal == SIGINT ? "Received SIGINT, shutting down..." : "Received SIGTERM, shutting down...");
  // Later signals stay caught and unanswered until the stop is done: the
  // stop is bounded (the workers' kill deadline, streams ended at once), and
  // leaving it halfway would leave a worker that ignores SIGTERM running.
}

}  // namespace scheduler::main
