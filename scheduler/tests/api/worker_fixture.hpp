#pragma once

// The real application served in process over a scratch database of each
// backend, driven as a worker drives it: syncs and event posts over HTTP,
// with the shared state (task queue, pending stops, broadcast) at hand for
// what other parts of the server would do meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/create_app.hpp"
#include "app/state.hpp"
#include "app/test_server.hpp"
#include "db/conn.hpp"
#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "queue/task_queue.hpp"
#include "services/recovery.hpp"
#include "support/time.hpp"

namespace lwtest {

class WorkerApiTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<InProcessServer>(
        [this](std::uint16_t port) {
          state_.emplace(test_state(port, pool()));
          return scheduler::app::create_app(*state_, false, port);
        },
        scheduler::app::ServerOptions{}, 4);
    client_ = std::make_unique<HttpClient>("127.0.0.1", server_->port());
    with_conn([](scheduler::db::Conn& c) { run::insert_agent(c); });
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    state_.reset();
    DbTest::TearDown();
  }

  HttpClient& client() { return *client_; }
  // A client of its own, for a second worker or a request that waits.
  std::unique_ptr<HttpClient> new_client() { return std::make_unique<HttpClient>("127.0.0.1", server_->port()); }
  const scheduler::app::AppState& state() { return *state_; }
  InProcessServer& server() { return *server_; }

  // Runs `work` on the server's own threads and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(server().io(), std::move(work), boost::asio::use_future).get();
  }

  // One liveness scan for which sessions that last moved over an hour ago are stale.
  void scan() {
    run(scheduler::services::recovery::run_liveness_scan(state().db, *state().queue, state().events,
                                                          state().pending_stops, 2,
                                                          scheduler::support::now_utc() - std::chrono::hours(1)));
  }

  // One sync; the reply parsed (null for an empty body).
  struct Reply {
    int status = 0;
    nlohmann::json body;
  };
  static Reply sync(HttpClient& http, const nlohmann::json& request) {
    auto r = http.post_json("/api/worker/sync", request.dump());
    Reply reply{r.status, nullptr};
    if (!r.body.empty()) reply.body = nlohmann::json::parse(r.body);
    return reply;
  }
  Reply sync(const nlohmann::json& request) { return sync(client(), request); }

  int post_event(std::string_view session_id, std::string_view execution_id, std::int64_t msg_seq,
                 const nlohmann::json& payload, bool ephemeral = false) {
    const nlohmann::json body{{"sessionId", session_id},
                              {"executionId", execution_id},
                              {"msgSeq", msg_seq},
                              {"payload", payload},
                              {"ephemeral", ephemeral}};
    return client().post_json("/api/worker/events", body.dump()).status;
  }

  void with_conn(const std::function<void(scheduler::db::Conn&)>& fn) {
    release_conn();
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    fn(**lease);
  }

  void add_execution(std::string_view id, std::string_view status = "submitted") {
    with_conn([&](scheduler::db::Conn& c) { run::insert_execution(c, id, status); });
  }
  void add_session(const run::SessionFields& wanted) {
    with_conn([&](scheduler::db::Conn& c) { run::insert_session(c, wanted); });
  }
  void enqueue(std::string_view execution_id, std::string_view session_id, const nlohmann::json& payload) {
    with_conn([&](scheduler::db::Conn& c) {
      auto queued = scheduler::queue::enqueue(*state().queue, c, execution_id, session_id, payload);
      ASSERT_TRUE(queued.has_value()) << queued.error().display();
    });
  }
  void exec(std::string_view sql, std::initializer_list<scheduler::db::Param> params = {}) {
    with_conn([&](scheduler::db::Conn& c) { run::exec(c, sql, params); });
  }

  std::string status_of(std::string_view table, std::string_view id) {
    std::string status;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one(fmt::format("SELECT status FROM {} WHERE id = ?", table), {id});
      ASSERT_TRUE(row.has_value()) << table << " " << id << ": " << row.error().message;
      status = row->text("status").value();
    });
    return status;
  }

  std::int64_t count(std::string_view sql, std::initializer_list<scheduler::db::Param> params = {}) {
    std::int64_t n = -1;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one(sql, params);
      ASSERT_TRUE(row.has_value()) << sql << ": " << row.error().message;
      n = row->i64("n").value();
    });
    return n;
  }

  // The payloads of the events of one type stored for a session (for the
  // execution itself when `session_id` is empty), in id order.
  std::vector<nlohmann::json> events_of(std::string_view execution_id, std::string_view session_id,
                                        std::string_view type) {
    std::vector<nlohmann::json> out;
    with_conn([&](scheduler::db::Conn& c) {
      auto rows = session_id.empty()
                      ? c.fetch_all("SELECT payload FROM events WHERE execution_id = ? AND session_id IS NULL AND "
                                    "event_type = ? ORDER BY id",
                                    {execution_id, type})
                      : c.fetch_all("SELECT payload FROM events WHERE session_id = ? AND event_type = ? ORDER BY id",
                                    {session_id, type});
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      for (const auto& row : *rows) out.push_back(nlohmann::json::parse(row.text("payload").value()));
    });
    return out;
  }

  // The payloads of the session's tasks still waiting for a worker, in id order.
  std::vector<nlohmann::json> queued_payloads(std::string_view session_id) {
    std::vector<nlohmann::json> out;
    with_conn([&](scheduler::db::Conn& c) {
      auto rows = c.fetch_all(
          "SELECT task_payload FROM task_queue WHERE session_id = ? AND handed_out_at IS NULL ORDER BY id",
          {session_id});
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      for (const auto& row : *rows) out.push_back(nlohmann::json::parse(row.text("task_payload").value()));
    });
    return out;
  }

 private:
  std::unique_ptr<InProcessServer> server_;
  std::optional<scheduler::app::AppState> state_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace lwtest
