// Many workers long-polling at once: `workers` sessions each held by a
// simulated worker in a long-poll ("waiting_for_event"); prints the process's
// resident set while they wait, then queues one task per session and prints
// how long each long-poll took to answer after its task was queued (median
// and 99th percentile). With "wake-all" the tasks are queued with a wake of
// every waiter instead of the session's own, to show what that costs.
//
//   bench_longpoll [sqlite|postgres] [workers] [session|wake-all]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "bench_kit.hpp"
#include "db/task_queue.hpp"
#include "queue/task_queue.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Shared between the client thread, which runs the coroutines, and the main thread. sent and
// answered are atomics because they are read while the coroutines run. queued_at is written by the
// main thread. answered_at and reply are written by the client thread and read only after that
// thread is joined.
struct Worker {
  std::atomic<bool> sent{false};
  std::atomic<bool> answered{false};
  Clock::time_point queued_at{};
  Clock::time_point answered_at{};
  std::string reply;
};

// One coroutine per simulated worker: it opens its own connection, sends a single sync request and
// finishes once the whole reply has been read, so the coroutine ends only when the server answers
// the long-poll.
asio::awaitable<void> long_poll(std::uint16_t port, int index, Worker& worker) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  // The session id "s{index}" is the same name the enqueue loop in main builds, so the task queued
  // for session i answers this coroutine.
  const std::string body = nlohmann::json{{"sessionState", {{"sessionId", fmt::format("s{}", index)},
                                                            {"status", "waiting_for_event"}}}}
                               .dump();
  const std::string request = fmt::format(
      "POST /api/worker/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n{}",
      body.size(), body);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  // Set once the request bytes are written, not when the server has begun waiting; main only uses
  // it to know that every request is out.
  worker.sent = true;
  std::string buffer;
  // head is the length of the header block including the blank line. The dynamic buffer may
  // already hold some of the body beyond it.
  const std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                           asio::use_awaitable);
  // Taken once the headers arrive, before any remaining body is read, so the latency counts the
  // server's answer and not the body transfer.
  worker.answered_at = Clock::now();
  std::size_t length = 0;
  // Either header casing is accepted. If both appear, the capitalised one read next wins. Without
  // either, length stays 0 and reply is empty.
  if (auto at = buffer.find("content-length: "); at != std::string::npos) length = std::stoul(buffer.substr(at + 16));
  if (auto at = buffer.find("Content-Length: "); at != std::string::npos) length = std::stoul(buffer.substr(at + 16));
  // Reads only the body bytes still missing. For example, with head 120, length 50 and 150 bytes
  // buffered, 20 more bytes are read.
  if (buffer.size() < head + length) {
    co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(head + length - buffer.size()),
                              asio::use_awaitable);
  }
  worker.reply = buffer.substr(head, length);
  worker.answered = true;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto backend = lwbench::parse_backend(argc > 1 ? argv[1] : "sqlite");
    // Defaults to 1000 workers. Any third argument other than "wake-all" keeps the per-session
    // wake.
    const int workers = argc > 2 ? std::stoi(argv[2]) : 1000;
    const bool wake_all = argc > 3 && std::string_view(argv[3]) == "wake-all";

    lwbench::Database db(backend);
    db.add_sessions(workers, "working");
    // Pushes every session's updated_at into the past, so the heartbeat check below can count the
    // sessions that a sync has refreshed since.
    db.run("UPDATE sessions SET updated_at = '2001-01-01 00:00:00'", {});
    lwbench::Server server(*db.pool);
    const double rss_idle = lwbench::rss_mib();

    // Sized once and never resized. Each coroutine holds a reference to its Worker, and the
    // atomics make Worker non-movable, so the vector must not reallocate.
    std::vector<Worker> pool(static_cast<std::size_t>(workers));
    asio::io_context clients;
    for (int i = 0; i < workers; ++i) {
      asio::co_spawn(clients, long_poll(server.port(), i, pool[static_cast<std::size_t>(i)]),
                     [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                     });
    }
    // A single thread runs every client coroutine. Its run() returns only when all long-polls have
    // been answered.
    std::thread client_thread([&] { clients.run(); });
    // Polls every 10 ms until every request has been written.
    while (!std::all_of(pool.begin(), pool.end(), [](const Worker& w) { return w.sent.load(); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every sync heartbeats its session before it long-polls: wait for all
    // the heartbeats, then a moment for the long-polls' first checks.
    auto beaten = [&] {
      auto lease = db.pool->acquire();
      if (!lease) throw std::runtime_error("acquire: " + lease.error().message);
      auto row = (*lease)->fetch_one("SELECT COUNT(*) AS n FROM sessions WHERE updated_at > '2001-01-02'", {});
      if (!row) throw std::runtime_error(row.error().message);
      // Ready only when the number of sessions updated after the marker reaches the worker count.
      return row->i64("n").value_or(0) >= workers;
    };
    while (!beaten()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rss_waiting = lwbench::rss_mib();

    const nlohmann::json task{{"message", {{"parts", {{{"text", "next"}}}}, {"role", "ROLE_USER"}}}};
    // The server's in-process queue, used by both wake modes.
    const auto& queue = *server.state->queue;
    const auto started = Clock::now();
    for (int i = 0; i < workers; ++i) {
      const std::string session = fmt::format("s{}", i);
      auto lease = db.pool->acquire();
      if (!lease) throw std::runtime_error("acquire: " + lease.error().message);
      // Stamped before the pool acquire and the enqueue, so each latency includes queueing the
      // task as well as the wake and the answer.
      pool[static_cast<std::size_t>(i)].queued_at = Clock::now();
      if (wake_all) {
        // Stores the task through the database layer alone. The following call then wakes every
        // waiter, not just this session's. The execution id is "e" + session in both branches.
        auto queued = scheduler::db::task_queue::enqueue(**lease, "e" + session, session, task);
        if (!queued) throw std::runtime_error(queued.error().display());
        scheduler::queue::wake_waiters(queue);
      } else {
        // Goes through the queue-level enqueue, which is handed the queue itself alongside the
        // connection.
        auto queued = scheduler::queue::enqueue(queue, **lease, "e" + session, session, task);
        if (!queued) throw std::runtime_error(queued.error().display());
      }
    }
    // Covers only the enqueue loop. It does not include waiting for the answers.
    const double enqueue_secs = lwbench::seconds_since(started);
    // Blocks until every long-poll has been answered, so all answered_at and reply values are
    // final before they are read.
    client_thread.join();

    std::vector<double> latencies_ms;
    int task_available = 0;
    for (const Worker& w : pool) {
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(w.answered_at - w.queued_at).count());
      // Counts replies whose body mentions task_available. This is a substring match, not a parsed
      // field.
      if (w.reply.find("task_available") != std::string::npos) ++task_available;
    }
    std::printf("backend=%s workers=%d wake=%s\n", argc > 1 ? argv[1] : "sqlite", workers,
                wake_all ? "all waiters" : "the session's waiters");
    std::printf("rss: %.1f MiB before the long-polls, %.1f MiB with %d long-polls waiting (includes the clients)\n",
                rss_idle, rss_waiting, workers);
    std::printf("%d tasks queued in %.2f s; %d long-polls answered task_available\n", workers, enqueue_secs,
                task_available);
    std::printf("wake-to-answer: median %.2f ms, p99 %.2f ms, max %.2f ms\n", lwbench::percentile(latencies_ms, 0.5),
                lwbench::percentile(latencies_ms, 0.99), lwbench::percentile(latencies_ms, 1.0));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_longpoll: %s\n", e.what());
    return 1;
  }
}
