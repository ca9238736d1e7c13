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
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one(fmt::format("SELECT status FROM {} WHERE id = ?", table), {id});
      ASSERT_TRUE(row.has_value()) << table << " " << id << ": " << row.error().message;
      status = row->text("status").value();
    });
    return status;
  }

  // The payloads of one session's state_change events in id order (an
  // execution's own events with no session when `session_id` is empty).
  std::vector<nlohmann::json> state_changes(std::string_view execution_id, std::string_view session_id) {
    std::vector<nlohmann::json> out;
    with_conn([&](scheduler::db::Conn& c) {
      auto rows = session_id.empty()
                      ? c.fetch_all(
                            "SELECT payload FROM events WHERE execution_id = ? AND session_id IS NULL AND "
                            "event_type = 'state_change' ORDER BY id",
                            {execution_id})
                      : c.fetch_all(
                            "SELECT payload FROM events WHERE session_id = ? AND event_type = 'state_change' "
                            "ORDER BY id",
                            {session_id});
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      for (const auto& row : *rows) out.push_back(nlohmann::json::parse(row.text("payload").value()));
    });
    return out;
  }

  std::int64_t count_rows(std::string_view sql, std::initializer_list<scheduler::db::Param> params = {}) {
    std::int64_t n = -1;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one(sql, params);
      ASSERT_TRUE(row.has_value()) << sql << ": " << row.error().message;
      n = row->i64("n").value();
    });
    return n;
  }

  // Makes every insert of an event for this session fail, as a broken disk
  // or a dropped connection would.
  void fail_event_inserts_for(std::string_view session_id) {
    with_conn([&](scheduler::db::Conn& c) {
      if (c.backend() == scheduler::db::DbBackend::Sqlite) {
        run::exec(c, fmt::format("CREATE TRIGGER refuse_events BEFORE INSERT ON events WHEN NEW.session_id = '{}' "
                                 "BEGIN SELECT RAISE(ABORT, 'event store refused'); END",
                                 session_id));
      } else {
        run::exec(c, fmt::format("CREATE FUNCTION refuse_events() RETURNS trigger AS $$ BEGIN IF NEW.session_id = "
                                 "'{}' THEN RAISE EXCEPTION 'event store refused'; END IF; RETURN NEW; END $$ "
                                 "LANGUAGE plpgsql",
                                 session_id));
        run::exec(c,
                  "CREATE TRIGGER refuse_events BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION "
                  "refuse_events()");
      }
    });
  }

  // Another actor's write that lands in the middle of an operation: when
  // session `when_id` gets a new status, session `other_id` becomes `status`.
  void on_status_change_set(std::string_view when_id, std::string_view other_id, std::string_view status) {
    with_conn([&](scheduler::db::Conn& c) {
      if (c.backend() == scheduler::db::DbBackend::Sqlite) {
        run::exec(c, fmt::format("CREATE TRIGGER interfere AFTER UPDATE OF status ON sessions WHEN NEW.id = '{}' "
                                 "BEGIN UPDATE sessions SET status = '{}' WHERE id = '{}'; END",
                                 when_id, status, other_id));
      } else {
        run::exec(c, fmt::format("CREATE FUNCTION interfere() RETURNS trigger AS $$ BEGIN IF NEW.id = '{}' THEN "
                                 "UPDATE sessions SET status = '{}' WHERE id = '{}'; END IF; RETURN NEW; END $$ "
                                 "LANGUAGE plpgsql",
                                 when_id, status, other_id));
        run::exec(c,
                  "CREATE TRIGGER interfere AFTER UPDATE OF status ON sessions FOR EACH ROW EXECUTE FUNCTION "
                  "interfere()");
      }
    });
  }

  // Drains the notices sent so far; returns their event ids.
  std::vector<std::int64_t> drain(scheduler::app::EventReceiver& rx) {
    std::vector<std::int64_t> ids;
    while (auto got = rx.try_recv()) {
      if (auto* notice = std::get_if<scheduler::app::EventNotice>(&*got)) ids.push_back(notice->event_id);
    }
    return ids;
  }

 private:
  boost::asio::thread_pool threads_{2};
  std::optional<scheduler::queue::TaskQueue> queue_;
  scheduler::app::EventSender events_ = scheduler::app::EventSender::channel();
};

}  // namespace lwtest
