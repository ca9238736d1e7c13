/*
 * Tests the sessions HTTP API as a TEST_P suite instantiated through LW_INSTANTIATE_BACKENDS. It
 * covers listing, filtering and reading sessions and their events, and the stop, cancel, complete
 * and message operations. Each test writes rows straight through a connection, usually an
 * execution with a root session and one child, then calls the API through the fixture's client. It
 * then checks the HTTP reply, the rows read back with the lwtest::rows helpers, and the app state
 * in memory: the pending_stops set and the queue whose wait tickets a stop or message wakes.
 * Listing order rests on created_at values set explicitly from fixed_plus.
 */
#include "api/sessions.hpp"

#include <string>
#include <vector>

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

// Fixture that adds row builders and read-back helpers; each helper wraps one with_conn call and
// copies its result out of the lambda.
class SessionsApi : public lwtest::AppTest {
 protected:
  // A skipped or already failed base set-up returns before any row is inserted.
  void SetUp() override {
    lwtest::AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every session row the tests create refers to this agent; later tests rename it or mark it
    // deleted through the id 'agent-1'.
    with_conn([](Conn& c) { insert_agent(c); });
  }

  // Execution `e` with a root `r` and a child `k` of it, created in that order.
  void tree(std::string_view exec_status, std::string_view root_status, std::string_view child_status,
            std::string_view e = "e1", std::string_view r = "r", std::string_view k = "k") {
    // The child names the root as its parent, so the root is inserted first; both belong to
    // execution `e`, which is inserted before either.
    with_conn([&](Conn& c) {
      insert_execution(c, e, exec_status);
      insert_session(c, {.id = std::string(r), .execution_id = std::string(e), .status = std::string(root_status)});
      insert_session(c, {.id = std::string(k), .execution_id = std::string(e), .parent_session_id = std::string(r),
                         .status = std::string(child_status)});
      // Explicit created_at values of 0 and 1 past the fixed time make the root list before the
      // child, however quickly the inserts run.
      set_ts(c, "sessions", r, "created_at", fixed_plus(0));
      set_ts(c, "sessions", k, "created_at", fixed_plus(1));
    });
  }

  // Reads the status column of row `id` in `table`; tests use it for both sessions and executions.
  std::string status(std::string_view table, std::string_view id) {
    std::string s;
    with_conn([&](Conn& c) { s = rows::status_of(c, table, id); });
    return s;
  }
  // State-change payloads recorded for a session, in the form transition() builds; tests pass an
  // empty session id to get the execution's own changes.
  std::vector<json> changes(std::string_view execution_id, std::string_view session_id) {
    std::vector<json> out;
    with_conn([&](Conn& c) { out = rows::state_changes(c, execution_id, session_id); });
    return out;
  }
  std::vector<json> tasks(std::string_view session_id) {
    std::vector<json> out;
    with_conn([&](Conn& c) { out = rows::tasks_of(c, session_id); });
    return out;
  }
  // Queued rows carry an empty message: the tests only count them, so their content does not
  // matter.
  void queue_task(std::string_view execution_id, std::string_view session_id) {
    with_conn([&](Conn& c) {
      exec(c, "INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES (?, ?, ?)",
           {execution_id, session_id, R"({"message":{}})"});
    });
  }

  lwtest::HttpResponse post(const std::string& target, std::string_view body = "{}") {
    return client().post_json(target, body);
  }

  // Builds the payload a state_change event is expected to hold, e.g.
  // {"from":"submitted","to":"input-required"}.
  static json transition(std::string_view from, std::string_view to) { return json{{"from", from}, {"to", to}}; }
};

TEST_P(SessionsApi, ListsFiltersAndReadsSessions) {
  tree("working", "working", "input-required");
  tree("working", "working", "working", "e2", "r2", "k2");
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // Filters combine with AND and match status exactly: "WORKING" matches nothing, and an empty
  // status value matches nothing rather than lifting the filter.
  const Case cases[] = {
      {"", {"r", "k", "r2", "k2"}},
      {"?status=working&execution_id=e2", {"r2", "k2"}},
      {"?status=WORKING", {}},
      {"?status=", {}},
      {"?execution_id=e1&status=input-required", {"k"}},
  };
  // The second tree() stamped r2 and k2 with 0 and 1, the same as r and k; moving them to 2 and 3
  // makes the unfiltered list come out as r, k, r2, k2.
  with_conn([](Conn& c) {
    set_ts(c, "sessions", "r2", "created_at", fixed_plus(2));
    set_ts(c, "sessions", "k2", "created_at", fixed_plus(3));
  });
  for (const Case& k : cases) {
    auto r = client().get(std::string("/api/sessions") + k.query);
    ASSERT_EQ(r.status, 200) << k.query << r.body;
    std::vector<std::string> ids;
    for (const auto& s : r.json()) ids.push_back(s["id"]);
    EXPECT_EQ(ids, k.ids) << k.query;
  }
  // A repeated filter parameter is refused instead of one of its values being picked.
  EXPECT_EQ(client().get("/api/sessions?status=working&status=failed").status, 400);

  auto one = client().get("/api/sessions/k");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["parent_session_id"], "r");
  // An unknown id answers 404 with an error text that names the id.
  auto missing = client().get("/api/sessions/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), json({{"error", "session not found: nope"}}));
}

TEST_P(SessionsApi, EventsOfASessionLeaveOutTheExecutionsOwn) {
  tree("working", "working", "working");
  // Four events: one of r's whose payload is not JSON, the execution's own with a NULL session,
  // one of r's with a JSON payload, and one of k's; only r's two belong in r's list.
  with_conn([](Conn& c) {
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ('e1', 'r', 'message', 'not json')");
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ('e1', NULL, 'state_change', '{}')");
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ('e1', 'r', 'platform', '{\"a\":1}')");
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ('e1', 'k', 'message', '{}')");
  });
  auto r = client().get("/api/sessions/r/events");
  ASSERT_EQ(r.status, 200) << r.body;
  const json events = r.json();
  ASSERT_EQ(events.size(), 2u);
  // A payload that does not parse comes back as the stored string, one that does as parsed JSON.
  EXPECT_EQ(events[0]["payload"], "not json");
  EXPECT_EQ(events[1]["payload"], json({{"a", 1}}));
  EXPECT_LT(events[0]["id"].get<int>(), events[1]["id"].get<int>());
  EXPECT_EQ(client().get("/api/sessions/k/events").json().size(), 1u);
  EXPECT_EQ(client().get("/api/sessions/nope/events").status, 404);
  // The events route answers only GET.
  EXPECT_EQ(client().post_json("/api/sessions/r/events", "{}").status, 405);
}

// A submitted root has not been claimed by a worker, so the stop does its work directly instead of
// leaving a request for a worker.
TEST_P(SessionsApi, StopOfAnUnclaimedRootFlushesAndIdlesItWithItsExecution) {
  tree("submitted", "submitted", "working");
  queue_task("e1", "r");
  queue_task("e1", "r");
  queue_task("e1", "k");

  auto r = post("/api/sessions/r/stop");

  ASSERT_EQ(r.status, 200) << r.body;
  // tasks_flushed counts only r's two queued rows; the row queued for child k stays.
  EXPECT_EQ(r.body, R"({"stopped":true,"tasks_flushed":2})");
  EXPECT_EQ(status("sessions", "r"), "input-required");
  EXPECT_EQ(status("executions", "e1"), "input-required");
  EXPECT_EQ(changes("e1", "r"), std::vector<json>{transition("submitted", "input-required")});
  // The execution moves along with its root and records its own state_change.
  EXPECT_EQ(changes("e1", ""), std::vector<json>{transition("submitted", "input-required")});
  EXPECT_TRUE(tasks("r").empty());
  EXPECT_EQ(tasks("k").size(), 1u);
  // Nothing holds an unclaimed session, so no pending stop is left behind.
  EXPECT_FALSE(state().pending_stops.contains("r"));
}

TEST_P(SessionsApi, AStopThatCannotIdleAnUnclaimedSessionKeepsItsTasks) {
  tree("submitted", "submitted", "working");
  queue_task("e1", "r");
  // Storing the session's state_change fails, as a crash at that moment would
  // leave it: the flush must not stay without the move to "input-required".
  with_conn([](Conn& c) { rows::refuse_events_for(c, "r"); });

  auto r = post("/api/sessions/r/stop");

  // The failed event undoes the whole stop: the status is unchanged, the task is kept and no
  // pending stop is recorded.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(status("sessions", "r"), "submitted");
  EXPECT_EQ(tasks("r").size(), 1u) << "a submitted session lost the task that starts it";
  EXPECT_FALSE(state().pending_stops.contains("r"));
}

TEST_P(SessionsApi, StopRecordsTheStatusTheExecutionReallyLeft) {
  // A root still unclaimed in an execution that is already working (its
  // earlier turn ran): the execution's event names "working".
  tree("working", "submitted", "working");
  ASSERT_EQ(post("/api/sessions/r/stop").status, 200);
  EXPECT_EQ(status("executions", "e1"), "input-required");
  // The from value is the execution's stored "working", not the root's "submitted".
  EXPECT_EQ(changes("e1", ""), std::vector<json>{transition("working", "input-required")});
}

// Sessions in working or input-required are held by a worker; the stop changes no row and leaves a
// request for that worker.
TEST_P(SessionsApi, StopOfAHeldSessionAsksItsWorker) {
  tree("working", "working", "input-required");
  // r is stopped twice: the second request joins the first rather than adding an entry.
  for (const char* id : {"r", "k", "r"}) {
    SCOPED_TRACE(id);
    // The ticket is taken before the post, so the wake-up the post sends cannot be missed.
    auto ticket = scheduler::queue::wait_ticket(*state().queue);
    auto r = post(std::string("/api/sessions/") + id + "/stop");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"stopped":true,"tasks_flushed":0})");
    EXPECT_TRUE(state().pending_stops.contains(id));
    // The long-poll of the session's worker looks at the request at once.
    auto woken = boost::asio::co_spawn(server_io(), ticket.wait(std::chrono::milliseconds(0)),
                                       boost::asio::use_future);
    EXPECT_TRUE(woken.get());
  }
  // Two entries after three stops, because r's second stop added none.
  EXPECT_EQ(state().pending_stops.size(), 2u);
  EXPECT_EQ(status("sessions", "r"), "working");
  EXPECT_EQ(status("sessions", "k"), "input-required");
  EXPECT_TRUE(changes("e1", "r").empty());
}

TEST_P(SessionsApi, StopOfASessionClaimedMeanwhileBecomesAStopRequest) {
  tree("submitted", "submitted", "working");
  queue_task("e1", "r");
  // A worker claims the root right after the stop has read it (when its
  // queued task is flushed).
  with_conn([](Conn& c) {
    // The trigger fires when the flush deletes r's queued task and marks r working, as a claim
    // would. The stop then finds a held session and falls back to a stop request, after flushing
    // one task.
    rows::trigger(c, "claim", "AFTER DELETE", "task_queue", "OLD.session_id = 'r'",
                  "UPDATE sessions SET status = 'working' WHERE id = 'r';");
  });

  auto r = post("/api/sessions/r/stop");

  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"stopped":true,"tasks_flushed":1})");
  EXPECT_EQ(status("sessions", "r"), "working");
  EXPECT_TRUE(changes("e1", "r").empty());
  EXPECT_TRUE(state().pending_stops.contains("r"));
}

// Terminal sessions refuse all three operations with 409; complete also refuses any status other
// than input-required.
TEST_P(SessionsApi, EndedSessionsRefuseStopCancelAndComplete) {
  tree("working", "working", "completed");
  struct Case {
    const char* op;
    const char* error;
  };
  const Case cases[] = {
      {"stop", "session is already in terminal state: completed"},
      {"cancel", "session is already in terminal state: completed"},
      {"complete", "session must be 'input-required' to complete (current: completed)"},
  };
  for (const Case& k : cases) {
    auto r = post(std::string("/api/sessions/k/") + k.op);
    EXPECT_EQ(r.status, 409) << k.op;
    EXPECT_EQ(r.json(), json({{"error", k.error}})) << k.op;
  }
  auto working = post("/api/sessions/r/complete");
  EXPECT_EQ(working.status, 409);
  EXPECT_EQ(working.json()["error"], "session must be 'input-required' to complete (current: working)");
  EXPECT_EQ(post("/api/sessions/nope/cancel").status, 404);
  EXPECT_EQ(post("/api/sessions/nope/stop").status, 404);
  // None of the refusals writes an event.
  with_conn([](Conn& c) { EXPECT_EQ(rows::count(c, "SELECT COUNT(*) AS n FROM events"), 0); });
}

TEST_P(SessionsApi, CancelOfAChildEndsItsSubtreeAndTellsTheParent) {
  tree("working", "working", "working");
  with_conn([](Conn& c) {
    // Grandchild g sits under k, so canceling k reaches two levels; r is k's parent and is left
    // running.
    insert_session(c, {.id = "g", .execution_id = "e1", .parent_session_id = "k", .status = "input-required"});
    set_ts(c, "sessions", "g", "created_at", fixed_plus(2));
    // The label falls back to the agent id once the agent is deleted.
    exec(c, "UPDATE agents SET deleted_at = CURRENT_TIMESTAMP");
  });
  // Both k and g have pending stops; only the canceled session's own entry is removed.
  state().pending_stops.insert("k");
  state().pending_stops.insert("g");

  auto r = post("/api/sessions/k/cancel");

  ASSERT_EQ(r.status, 200) << r.body;
  // sessions_terminated counts k and g.
  EXPECT_EQ(r.body, R"({"canceled":true,"sessions_terminated":2})");
  EXPECT_EQ(changes("e1", "k"), std::vector<json>{transition("working", "canceled")});
  EXPECT_EQ(changes("e1", "g"), std::vector<json>{transition("input-required", "canceled")});
  EXPECT_EQ(status("sessions", "r"), "working");
  EXPECT_EQ(status("executions", "e1"), "working");
  EXPECT_TRUE(changes("e1", "").empty());
  EXPECT_FALSE(state().pending_stops.contains("k"));
  EXPECT_TRUE(state().pending_stops.contains("g")) << "only the session's own stop is dropped";
  // The parent gets a user-role task naming the child and its agent; with the agent deleted, the
  // label is its id, agent-1.
  const json notice = {
      {"message",
       {{"parts", {{{"text", "[session k (agent-1) was canceled by user]\n\nThe child session has been terminated."}}}},
        {"role", "ROLE_USER"}}}};
  EXPECT_EQ(tasks("r"), std::vector<json>{notice});
}

TEST_P(SessionsApi, ParentNoticeNamesTheAgentOnOneLine) {
  tree("working", "working", "input-required");
  // The stored name "two\r\nwords " becomes "two  words" in the notice: each of the two line-break
  // characters turns into a space and the trailing space is dropped, so the notice stays on one
  // line.
  with_conn([](Conn& c) { exec(c, "UPDATE agents SET name = ? WHERE id = 'agent-1'", {"two\r\nwords "}); });
  ASSERT_EQ(post("/api/sessions/k/complete").status, 200);
  auto queued = tasks("r");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["message"]["parts"][0]["text"],
            "[session k (two  words) was completed by user]\n\nThe child session has been terminated.");
  EXPECT_EQ(changes("e1", "k"), std::vector<json>{transition("input-required", "completed")});
}

// Each case ends a root that has a working child; the child is always canceled, and the execution
// follows the root unless it had already ended.
TEST_P(SessionsApi, EndingARootEndsItsExecution) {
  struct Case {
    const char* op;
    const char* exec_status;
    const char* root_status;
    const char* reply;
    const char* root_after;
    const char* exec_after;
    std::vector<json> exec_events;
  };
  const Case cases[] = {
      {"complete", "input-required", "input-required", R"({"completed":true,"sessions_terminated":2})", "completed",
       "completed", {transition("input-required", "completed")}},
      {"cancel", "working", "working", R"({"canceled":true,"sessions_terminated":2})", "canceled", "canceled",
       {transition("working", "canceled")}},
      // An execution that has ended already stays as it is.
      {"cancel", "completed", "working", R"({"canceled":true,"sessions_terminated":2})", "canceled", "completed", {}},
  };
  // A counter gives each case fresh ids (e1/r1/c1, e2/r2/c2 and so on), so the cases share one
  // database without clashing.
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op);
    const std::string e = "e" + std::to_string(++n), r = "r" + std::to_string(n), c = "c" + std::to_string(n);
    tree(k.exec_status, k.root_status, "working", e, r, c);
    auto answer = post("/api/sessions/" + r + "/" + k.op);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, k.reply);
    EXPECT_EQ(status("sessions", r), k.root_after);
    EXPECT_EQ(status("sessions", c), "canceled");
    EXPECT_EQ(status("executions", e), k.exec_after);
    EXPECT_EQ(changes(e, ""), k.exec_events);
    EXPECT_TRUE(tasks(r).empty()) << "a root has no parent to tell";
  }
}

TEST_P(SessionsApi, OperatorMessageWakesTheWaitingWorker) {
  // An input-required root with a stop request pending, and a worker waiting on the queue for up
  // to 30 seconds.
  tree("input-required", "input-required", "working");
  state().pending_stops.insert("r");
  auto ticket = scheduler::queue::wait_ticket(*state().queue);
  auto waiting = boost::asio::co_spawn(server_io(), ticket.wait(std::chrono::seconds(30)), boost::asio::use_future);

  // The first text part is only spaces, but the file part carries bytes, so the message is
  // accepted; the parts are queued as they were sent.
  auto r = post("/api/sessions/r/message", R"({"parts":[{"text":"  "},{"raw":"aGk=","mediaType":"text/plain"}]})");

  ASSERT_EQ(r.status, 200) << r.body;
  const json reply = r.json();
  // event_id is the first key of the reply body.
  EXPECT_EQ(r.body.substr(0, 11), R"({"event_id")");
  EXPECT_EQ(reply["session_status"], "working");
  EXPECT_EQ(reply["execution_status"], "working");
  EXPECT_TRUE(waiting.get());
  // A new message withdraws the pending stop.
  EXPECT_FALSE(state().pending_stops.contains("r"));
  auto queued = tasks("r");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["message"]["parts"][0], json({{"text", "  "}})) << "parts pass unchanged";
}

TEST_P(SessionsApi, OperatorMessageRefusals) {
  tree("working", "working", "submitted");
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* error;
  };
  // Part validation comes before the session lookup: "nope" gets 400 for bad parts and 404 only
  // once its parts are valid. A bare string part counts as no usable part, and a submitted session
  // cannot take messages.
  const Case cases[] = {
      {"/api/sessions/nope/message", R"({"parts":[]})", 400, "parts must be non-empty"},
      {"/api/sessions/nope/message", R"({"parts":[{"text":"   "}]})", 400,
       "parts must contain at least one non-empty text part or file part with bytes"},
      {"/api/sessions/r/message", R"({"parts":["hello"]})", 400,
       "parts must contain at least one non-empty text part or file part with bytes"},
      {"/api/sessions/nope/message", R"({"parts":[{"text":"hi"}]})", 404, "session not found: nope"},
      {"/api/sessions/k/message", R"({"parts":[{"text":"hi"}]})", 409,
       "session cannot accept messages (current status: submitted)"},
  };
  for (const Case& k : cases) {
    auto r = post(k.target, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.json(), json({{"error", k.error}})) << k.body;
  }
  with_conn([](Conn& c) { EXPECT_EQ(rows::count(c, "SELECT COUNT(*) AS n FROM events"), 0); });
}

// Instantiates every TEST_P above through LW_INSTANTIATE_BACKENDS.
LW_INSTANTIATE_BACKENDS(SessionsApi);

}  // namespace
