#pragma once

// Serves an application in process on 127.0.0.1 (a free port) on a two-thread
// io_context, for tests that talk HTTP to it with lwtest::HttpClient.
//
//   lwtest::InProcessServer server([](std::uint16_t port) {
//     return scheduler::app::create_app(lwtest::test_state(port), false, port);
//   });
//   lwtest::HttpClient client("127.0.0.1", server.port());

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/create_app.hpp"
#include "app/server.hpp"
#include "app/state.hpp"
#include "db/pool.hpp"
#include "queue/task_queue.hpp"

namespace lwtest {

// A pool over a private in-memory SQLite database.
inline scheduler::db::DbPool memory_pool(
    scheduler::db::pool::PoolSettings settings = scheduler::db::pool::PoolSettings::defaults(
        scheduler::db::DbBackend::Sqlite)) {
  auto pool = scheduler::db::DbPool::connect("sqlite::memory:", settings);
  if (!pool) throw std::runtime_error("memory pool: " + pool.error());
  return *pool;
}

// The state start-up would build for this port, with a task queue on the
// pool and without search.
inline scheduler::app::AppState test_state(std::uint16_t port, std::optional<scheduler::db::DbPool> pool = {}) {
  scheduler::db::DbPool db = pool ? *pool : memory_pool();
  return scheduler::app::AppState::create(db, std::make_shared<scheduler::queue::TaskQueue>(db),
                                          "http://127.0.0.1:" + std::to_string(port), std::nullopt, port,
                                          scheduler::app::EventSender::channel(), nullptr);
}

class InProcessServer {
 public:
  using MakeApp = std::function<scheduler::app::App(std::uint16_t port)>;

  explicit InProcessServer(const MakeApp& make_app, scheduler::app::ServerOptions options = {}, int threads = 2)
      : server_(io_.get_executor(), options) {
    auto port = server_.listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error("listen: " + port.error());
    port_ = *port;
    done_ = finished_.get_future();
    boost::asio::co_spawn(io_, server_.run(make_app(port_)), [this](std::exception_ptr) { finished_.set_value(); });
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~InProcessServer() {
    stop();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

  // Starts the graceful stop without waiting for it.
  void begin_stop() { server_.stop(); }

  // Stops gracefully; true once run() has returned (within the wait limit).
  bool stop(std::chrono::seconds limit = std::chrono::seconds(30)) {
    server_.stop();
    return done_.wait_for(limit) == std::future_status::ready;
  }

  // True when run() has returned.
  bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  boost::asio::io_context io_;
  scheduler::app::Server server_;
  std::uint16_t port_ = 0;
  std::promise<void> finished_;
  std::shared_future<void> done_;
  std::vector<std::thread> threads_;
};

}  // namespace lwtest
