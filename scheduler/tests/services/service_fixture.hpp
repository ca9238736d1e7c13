#pragma once

// A fixture for service tests on both backends: a scratch database with the
// schema, the task queue and the event broadcast of a running server, and a
// thread pool that runs the services' coroutines to completion.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/broadcast.hpp"
#include "db/conn.hpp"
#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "queue/task_queue.hpp"
#include "services/rows.hpp"

namespace lwtest {

class ServiceTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    queue_.emplace(pool());
  }

  void TearDown() override {
    queue_.reset();  // its pool copy must not outlive the test database
    DbTest::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(threads_, std::move(work), boost::asio::use_future).get();
  }

  // Runs `fn` on a connection leased for the call only (with SQLite the
  // services share the pool's single connection).
  void with_conn(const std::function<void(scheduler::db::Conn&)>& fn) {
    release_conn();
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    fn(**lease);
  }

  // Whether the queue's waiters were woken since the ticket was taken (no
  // waiting: a wake that happened is already recorded on the ticket).
  bool woken(scheduler::queue::WakeTicket& ticket) { return run(ticket.wait(std::chrono::milliseconds(0))); }

  const scheduler::queue::TaskQueue& queue() { return *queue_; }
  const scheduler::app::EventSender& events() { return events_; }

  // The status of a session or an execution row.
  std::string status_of(std::string_view table, std::string_view id) {
    std::string status;
    with_conn([&](scheduler::db::Conn& c) { status = rows::status_of(c, table, id); });
    return status;
  }

  // See rows::state_changes.
  std::vector<nlohmann::json> state_changes(std::string_view execution_id, std::string_view session_id) {
    std::vector<nlohmann::json> out;
    with_conn([&](scheduler::db::Conn& c) { out = rows::state_changes(c, execution_id, session_id); });
    return out;
  }

  std::int64_t count_rows(std::string_view sql, std::initializer_list<scheduler::db::Param> params = {}) {
    std::int64_t n = -1;
    with_conn([&](scheduler::db::Conn& c) { n = rows::count(c, sql, params); });
    return n;
  }

  void fail_event_inserts_for(std::string_view session_id) {
    with_conn([&](scheduler::db::Conn& c) { rows::refuse_events_for(c, session_id); });
  }

  // Another actor's write that lands in the middle of an operation: when
  // session `when_id` gets a new status, session `other_id` becomes `status`.
  void on_status_change_set(std::string_view when_id, std::string_view other_id, std::string_view status) {
    with_conn([&](scheduler::db::Conn& c) {
      rows::trigger(c, "interfere", "AFTER UPDATE OF status", "sessions", fmt::format("NEW.id = '{}'", when_id),
                    fmt::format("UPDATE sessions SET status = '{}' WHERE id = '{}';", status, other_id));
    });
  }

  // Drains the notices sent so far; returns their event ids. Each carries
  // its stored row, which event streams relay as it is.
  std::vector<std::int64_t> drain(scheduler::app::EventReceiver& rx) {
    std::vector<std::int64_t> ids;
    while (auto got = rx.try_recv()) {
      auto* notice = std::get_if<scheduler::app::EventNotice>(&*got);
      if (notice == nullptr) continue;
      ids.push_back(notice->event_id);
      EXPECT_TRUE(notice->stored) << "notice of event " << notice->event_id << " without its row";
      if (!notice->stored) continue;
      const scheduler::db::Event& row = notice->stored->row();
      EXPECT_EQ(row.id, notice->event_id);
      EXPECT_EQ(row.execution_id, notice->execution_id);
    }
    return ids;
  }

 private:
  boost::asio::thread_pool threads_{2};
  std::optional<scheduler::queue::TaskQueue> queue_;
  scheduler::app::EventSender events_ = scheduler::app::EventSender::channel();
};

}  // namespace lwtest
