/*
 * Drives the execution complete and cancel endpoints against rows written directly through the run
 * fixtures, then checks the stored state_change events, the statuses, the broadcast notices and
 * the queue wake-up. SetUp adds an agent once the base fixture is up. history() and status() read
 * straight from the database, so the checks do not depend on the API's own answers. One test
 * installs a trigger that makes a single event insert fail, to show that the whole change is
 * rolled back.
 */
#include "api/execution_control.hpp"

#include <string>
#include <vector>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/run_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "services/rows.hpp"

namespace {

using namespace lwtest::run;
using nlohmann::json;
using scheduler::db::Conn;
namespace rows = lwtest::rows;

// The state_change payload shape used to build the expected histories.
json transition(std::string_view from, std::string_view to) { return json{{"from", from}, {"to", to}}; }

class ExecutionControl : public lwtest::AppTest {
 protected:
  void SetUp() override {
    lwtest::AppTest::SetUp();
    // Returns early when the base SetUp skipped or failed fatally, since no usable connection
    // exists then.
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](Conn& c) { insert_agent(c); });
  }

  // (session id or "" for the execution, payload) of every state_change, in id order.
  std::vector<std::pair<std::string, json>> history(std::string_view execution_id) {
    std::vector<std::pair<std::string, json>> out;
    with_conn([&](Conn& c) {
      auto rs = c.fetch_all(
          "SELECT session_id, payload FROM events WHERE execution_id = ? AND event_type = 'state_change' ORDER BY id",
          {execution_id});
      ASSERT_TRUE(rs.has_value());
      for (const auto& row : *rs) {
        // A NULL session_id marks the execution's own event and becomes "".
        out.emplace_back(row.opt_text("session_id").value().value_or(""), json::parse(row.text("payload").value()));
      }
    });
    return out;
  }

  std::string status(std::string_view table, std::string_view id) {
    std::string s;
    with_conn([&](Conn& c) { s = rows::status_of(c, table, id); });
    return s;
  }
};

TEST_P(ExecutionControl, CompleteEndsTheTreeAndStraySessionsThenTheExecutionLast) {
  // r (input-required) with child k (working); s is a second session without a
  // parent, which the root's cascade does not reach; d has already ended.
  with_conn([](Conn& c) {
    insert_execution(c, "e1", "working");
    insert_session(c, {.id = "r", .execution_id = "e1", .status = "input-required"});
    insert_session(c, {.id = "k", .execution_id = "e1", .parent_session_id = "r", .status = "working"});
    insert_session(c, {.id = "s", .execution_id = "e1", .status = "input-required"});
    insert_session(c, {.id = "d", .execution_id = "e1", .parent_session_id = "r", .status = "failed"});
    int second = 0;
    // Staggered creation times give the sessions a fixed order r, k, s, d, which the expected
    // history follows.
    for (const char* id : {"r", "k", "s", "d"}) set_ts(c, "sessions", id, "created_at", fixed_plus(second++));
  });
  // Subscribed before the request, so every notice the request broadcasts is buffered for
  // try_recv.
  auto rx = state().events.subscribe();
  // Taken before the request and waited on with a zero timeout at the end, so it resolves true
  // only if the request had already woken the queue.
  auto ticket = scheduler::queue::wait_ticket(*state().queue);

  auto r = client().post_json("/api/executions/e1/complete", "");

  ASSERT_EQ(r.status, 200) << r.body;
  const json execution = r.json()["execution"];
  EXPECT_EQ(execution["status"], "completed");
  EXPECT_FALSE(execution["completed_at"].is_null());
  EXPECT_EQ(r.json().size(), 1u);
  // Input-required sessions end completed, while the working child k is canceled. The already
  // failed d gets no event, and the execution's own event comes last.
  const std::vector<std::pair<std::string, json>> expected = {
      {"r", transition("input-required", "completed")},
      {"k", transition("working", "canceled")},
      {"s", transition("input-required", "completed")},
      {"", transition("working", "completed")},
  };
  EXPECT_EQ(history("e1"), expected);
  EXPECT_EQ(status("sessions", "d"), "failed");
  // Every stored change was announced, in the order it was stored.
  std::vector<std::int64_t> announced;
  // Drains without blocking and skips notices of other kinds.
  while (auto got = rx.try_recv()) {
    if (auto* n = std::get_if<scheduler::app::EventNotice>(&*got)) announced.push_back(n->event_id);
  }
  EXPECT_EQ(announced.size(), expected.size());
  EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()));
  // Runs the wait coroutine on the server's io context and blocks on its future.
  auto woken = boost::asio::co_spawn(server_io(), ticket.wait(std::chrono::milliseconds(0)), boost::asio::use_future);
  EXPECT_TRUE(woken.get());
}

TEST_P(ExecutionControl, CancelOfAnUnclaimedExecution) {
  with_conn([](Conn& c) {
    insert_execution(c, "e1", "submitted");
    insert_session(c, {.id = "r", .execution_id = "e1", .status = "submitted"});
    // An execution with no sessions at all.
    insert_execution(c, "empty", "input-required");
  });
  auto r = client().post_json("/api/executions/e1/cancel", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["execution"]["status"], "canceled");
  const std::vector<std::pair<std::string, json>> expected = {{"r", transition("submitted", "canceled")},
                                                              {"", transition("submitted", "canceled")}};
  EXPECT_EQ(history("e1"), expected);

  // Without sessions the execution still ends with its event.
  auto empty = client().post_json("/api/executions/empty/cancel", "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(history("empty"), (std::vector<std::pair<std::string, json>>{{"", transition("input-required", "canceled")}}));
}

TEST_P(ExecutionControl, RefusalsChangeNothing) {
  with_conn([](Conn& c) {
    insert_execution(c, "sub", "submitted");
    insert_execution(c, "can", "canceled");
    insert_execution(c, "fai", "failed");
  });
  struct Case {
    const char* target;
    int status;
    const char* error;
  };
  // Completing needs working or input-required, so submitted and failed both give 409. Cancel
  // refuses an execution that is already terminal. Unknown ids give 404 for both actions.
  const Case cases[] = {
      {"/api/executions/sub/complete", 409,
       "execution must be 'working' or 'input-required' to complete (current: submitted)"},
      {"/api/executions/fai/complete", 409,
       "execution must be 'working' or 'input-required' to complete (current: failed)"},
      {"/api/executions/can/cancel", 409, "execution is already in terminal state: canceled"},
      {"/api/executions/nope/cancel", 404, "execution not found: nope"},
      {"/api/executions/nope/complete", 404, "execution not found: nope"},
  };
  for (const Case& k : cases) {
    auto r = client().post_json(k.target, "");
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.json(), json({{"error", k.error}})) << k.target;
  }
  // The refused calls stored no event of any kind.
  with_conn([](Conn& c) { EXPECT_EQ(rows::count(c, "SELECT COUNT(*) AS n FROM events"), 0); });
  EXPECT_EQ(status("executions", "sub"), "submitted");
}

TEST_P(ExecutionControl, AnExecutionThatCannotRecordItsEndStaysAsItWas) {
  with_conn([](Conn& c) {
    insert_execution(c, "e1", "working");
    insert_session(c, {.id = "r", .execution_id = "e1", .status = "working"});
    // Only the execution's own event fails to store.
    if (c.backend() == scheduler::db::DbBackend::Sqlite) {
      // The trigger syntax differs by backend; both forms abort inserts of events without a
      // session, which is only the execution's own event.
      rows::trigger(c, "refuse", "BEFORE INSERT", "events", "NEW.session_id IS NULL",
                    "SELECT RAISE(ABORT, 'event store refused');");
    } else {
      rows::trigger(c, "refuse", "BEFORE INSERT", "events", "NEW.session_id IS NULL",
                    "RAISE EXCEPTION 'event store refused';");
    }
  });
  auto r = client().post_json("/api/executions/e1/cancel", "");
  // The 500 leaves the execution and its session both working with no event stored, so the
  // session's change and the execution's change are kept together or not at all.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(status("executions", "e1"), "working");
  EXPECT_EQ(status("sessions", "r"), "working");
  EXPECT_TRUE(history("e1").empty());
}

LW_INSTANTIATE_BACKENDS(ExecutionControl);

}  // namespace
