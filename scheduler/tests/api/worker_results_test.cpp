// Turn results reported in a sync, and crash handling reached through them,
// on both backends.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/worker_fixture.hpp"

namespace {

using nlohmann::json;

// Gives the from/to pair that a plain state_change event stores, in the form events_of returns.
json change(std::string_view from, std::string_view to) { return {{"from", from}, {"to", to}}; }

// update merges extra over the result object, so a key in extra replaces an existing one. For
// example, result_of("s1", {{"error","x"}}) gives
// {"sessionResult":{"error":"x","sessionId":"s1"}}.
json result_of(std::string_view session_id, json extra = json::object()) {
  json result{{"sessionId", session_id}};
  result.update(extra);
  return json{{"sessionResult", result}};
}

// Gives one turn message with a single text part, the shape the child-turn notice reads its text
// from.
json text_message(std::int64_t seq, std::string_view text) {
  return {{"msgSeq", seq}, {"payload", {{"parts", json::array({{{"text", text}}})}}}};
}

class WorkerResults : public lwtest::WorkerApiTest {
 protected:
  // Creates the root session "s1" of execution "e1" with the given statuses.
  void root(std::string_view session_status, std::string_view execution_status) {
    add_execution("e1", execution_status);
    add_session({.id = "s1", .execution_id = "e1", .status = std::string(session_status)});
  }
  // A parent "p1" (input-required) with child "c1" (working) in "e1" (working).
  void family() {
    add_execution("e1", "working");
    add_session({.id = "p1", .execution_id = "e1", .status = "input-required"});
    // parent_session_id is what makes c1 a child, so its results notify p1 instead of moving e1.
    add_session({.id = "c1", .execution_id = "e1", .parent_session_id = "p1", .status = "working"});
  }
};

// How a turn ended decides the session's next status (results carry a state,
// so every sync here answers no_action after its result).
TEST_P(WorkerResults, HowTheTurnEndedMovesARootSession) {
  struct Case {
    const char* label;
    json result;  // members besides sessionId
    // When true, a stop is recorded for the session in pending_stops before the sync, as if the
    // user had asked for one.
    bool stop_pending;
    const char* session_after;
    const char* execution_after;
    std::vector<json> session_events;
  };
  const Case cases[] = {
      {"C1 stop acknowledged", {{"errorKind", "stopped_by_user"}}, true, "input-required", "input-required",
       {change("working", "input-required")}},
      {"C1 stale stop acknowledgement", {{"errorKind", "stopped_by_user"}}, false, "working", "working", {}},
      {"C2 cancelled", {{"errorKind", "cancelled"}}, true, "canceled", "working", {change("working", "canceled")}},
      {"C3 another kind fails it (canceled with one l too)",
       {{"errorKind", "canceled"}, {"error", "boom"}, {"stderr", "trace"}}, true, "failed", "failed",
       {{{"error", "boom"}, {"from", "working"}, {"stderr", "trace"}, {"to", "failed"}}}},
      {"C4 an error without kind fails it", {{"error", "boom"}}, false, "failed", "failed",
       {{{"error", "boom"}, {"from", "working"}, {"to", "failed"}}}},
      {"C5 completed", json::object(), false, "input-required", "input-required",
       {change("working", "input-required")}},
      {"C5 completed with a pending turn", {{"hasPendingTurn", true}}, false, "working", "working", {}},
  };
  // n gives each case its own execution and session (e1/s1, e2/s2, …), so one case's statuses and
  // events cannot leak into the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string execution = "e" + std::to_string(++n);
    const std::string session = "s" + std::to_string(n);
    add_execution(execution, "working");
    add_session({.id = session, .execution_id = execution, .status = "working"});
    if (c.stop_pending) (void)state().pending_stops.insert(session);

    json request = result_of(session, c.result);
    // With the state the worker still reports its session as held. This is why the reply is
    // checked as no_action for every case below.
    request["sessionState"] = {{"sessionId", session}, {"status", "waiting_for_event"}};
    auto reply = sync(request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json({{"type", "no_action"}}));
    EXPECT_EQ(status_of("sessions", session), c.session_after);
    EXPECT_EQ(status_of("executions", execution), c.execution_after);
    EXPECT_EQ(events_of(execution, session, "state_change"), c.session_events);
    // A stop is cleared once handled (C1), on a cancel (C2) or a failure (C3).
    const bool cleared = std::string_view(c.label).starts_with("C1 stop") ||
                         std::string_view(c.label).starts_with("C2") || std::string_view(c.label).starts_with("C3");
    // A case without a pending stop expects none afterwards. One with a pending stop keeps it only
    // when the label marks no clearing, as in neither C1 stale nor C5.
    EXPECT_EQ(state().pending_stops.contains(session), c.stop_pending && !cleared);
    (void)state().pending_stops.take(session);
  }
}

// A completed root turn whose session still has queued work answers task_available for that same
// session. The session is still moved to input-required first.
TEST_P(WorkerResults, ACompletedRootTurnWithQueuedWorkAnswersTaskAvailable) {
  root("working", "working");
  enqueue("e1", "s1", json{{"n", 1}});
  EXPECT_EQ(sync(result_of("s1")).body, json({{"type", "task_available"}, {"sessionId", "s1"}}));
  EXPECT_EQ(status_of("sessions", "s1"), "input-required");

  // Without a state and without queued work, the worker is handed new work.
  add_execution("e2");
  add_session({.id = "s2", .execution_id = "e2"});
  enqueue("e2", "s2", json{{"n", 2}});
  // s1's queue row is removed and its status reset to working, so the next result leaves it
  // nothing to run. The same sync then claims s2 instead.
  exec("DELETE FROM task_queue WHERE session_id = 's1'");
  exec("UPDATE sessions SET status = 'working' WHERE id = 's1'");
  auto reply = sync(result_of("s1"));
  EXPECT_EQ(reply.body["type"], "session_assigned");
  EXPECT_EQ(reply.body["sessionId"], "s2");
}

TEST_P(WorkerResults, AChildsCompletedTurnIsToldToItsParent) {
  family();
  // The stored agent name has padding and a newline. The notice below shows it trimmed with the
  // newline turned into a space: "  Code\nWriter " becomes "Code Writer".
  exec("UPDATE agents SET name = ? WHERE id = ?", {"  Code\nWriter ", lwtest::run::kAgentId});
  auto reply = sync(result_of("c1", {{"turnMessages", json::array({text_message(1, "first"), text_message(2, "all done")})}}));
  EXPECT_EQ(reply.body, json({{"type", "no_action"}}));
  EXPECT_EQ(status_of("sessions", "c1"), "input-required");
  EXPECT_EQ(status_of("sessions", "p1"), "working") << "the waiting parent is moved to working";
  EXPECT_EQ(status_of("executions", "e1"), "working");

  const auto platform = events_of("e1", "p1", "platform");
  ASSERT_EQ(platform.size(), 1U);
  // Only the last turn message's text, "all done", reaches the parent, and "first" is dropped.
  EXPECT_EQ(platform[0], json::parse(R"({"parts":[{"data":{"child_session_id":"c1","message":"all done",)"
                                     R"("type":"turn_complete"}}],"role":"ROLE_AGENT"})"));
  const auto tasks = queued_payloads("p1");
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0]["message"]["parts"][0]["text"], "[turn complete from Code Writer \u00b7 session c1]\n\nall done");

  // A turn whose messages hold no text tells the parent nothing.
  exec("UPDATE sessions SET status = 'working' WHERE id = 'c1'");
  // This payload has no "parts", so no text can be found and no notice is written or queued.
  sync(result_of("c1", {{"turnMessages", json::array({{{"msgSeq", 3}, {"payload", {{"tool", "ls"}}}}})}}));
  EXPECT_EQ(events_of("e1", "p1", "platform").size(), 1U);
  EXPECT_EQ(queued_payloads("p1").size(), 1U);
}

TEST_P(WorkerResults, AChildsCrashFailsItAndNotifiesItsParent) {
  family();
  // g1 is a grandchild under c1, used to show that the crash cancels the crashed session's subtree
  // but not its parent.
  add_session({.id = "g1", .execution_id = "e1", .parent_session_id = "c1", .status = "input-required"});
  auto reply = sync(result_of("c1", {{"errorKind", "executor_failed"}, {"error", "exit 3"}, {"stderr", "oops"}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(status_of("sessions", "c1"), "failed");
  EXPECT_EQ(status_of("sessions", "g1"), "canceled") << "the crashed session's subtree ends";
  EXPECT_EQ(status_of("sessions", "p1"), "input-required") << "the parent keeps its status";
  EXPECT_EQ(status_of("executions", "e1"), "working") << "a child's crash leaves the execution";

  const auto platform = events_of("e1", "p1", "platform");
  ASSERT_EQ(platform.size(), 1U);
  // The agent name "runner" comes from the fixture's data, not from this test.
  EXPECT_EQ(platform[0]["parts"][0]["data"],
            json({{"agent_name", "runner"},
                  {"child_session_id", "c1"},
                  {"error", "exit 3"},
                  {"error_kind", "executor_failed"},
                  {"stderr", "oops"},
                  {"type", "child_crashed"}}));
  const auto tasks = queued_payloads("p1");
  ASSERT_EQ(tasks.size(), 1U);
  // The queued message to the parent has role ROLE_USER, while the platform event in the same case
  // has role ROLE_AGENT.
  EXPECT_EQ(tasks[0], json({{"message",
                             {{"parts", json::array({{{"text", "[session c1 (runner) crashed]\n\nError: exit 3\n\n"
                                                               "Stderr:\noops"}}})},
                              {"role", "ROLE_USER"}}}}));

  // Reported again: the session is failed already; no second change.
  sync(result_of("c1", {{"errorKind", "recovery_exhausted"}}));
  // Still one state_change, because the session was already failed.
  EXPECT_EQ(events_of("e1", "c1", "state_change").size(), 1U);
  const auto again = queued_payloads("p1");
  // A second notice is still queued. It uses the word "failed (recovery_exhausted)" instead of
  // "crashed" and, with no error given, "unknown error".
  ASSERT_EQ(again.size(), 2U);
  EXPECT_EQ(again[1]["message"]["parts"][0]["text"],
            "[session c1 (runner) failed (recovery_exhausted)]\n\nError: unknown error");
}

// An error with no kind fails a root session and its execution together. events_of with an empty
// session id selects the execution's own events, and completed_at is set on the execution.
TEST_P(WorkerResults, ARootCrashFailsTheExecution) {
  root("working", "working");
  sync(result_of("s1", {{"error", "lost"}}));
  EXPECT_EQ(status_of("sessions", "s1"), "failed");
  EXPECT_EQ(status_of("executions", "e1"), "failed");
  EXPECT_EQ(events_of("e1", "", "state_change"), std::vector<json>{change("working", "failed")});
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM executions WHERE completed_at IS NOT NULL"), 1);
}

// The session and execution are already canceled, so a late error changes no status and adds no
// event of any type.
TEST_P(WorkerResults, ACrashOfAnEndedSessionWritesNothing) {
  root("canceled", "canceled");
  sync(result_of("s1", {{"error", "late"}}));
  EXPECT_EQ(status_of("sessions", "s1"), "canceled");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 0);
}

// A result naming a session that does not exist is ignored, with no events stored, and the sync
// still answers 200 with no_action.
TEST_P(WorkerResults, AResultForAnUnknownSessionStillLetsTheSyncGoOn) {
  auto reply = sync(result_of("nobody", {{"agentSessionId", "a"}, {"turnMessages", json::array({text_message(1, "x")})}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, json({{"type", "no_action"}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 0);
}

// Each test of this fixture runs once per storage backend.
LW_INSTANTIATE_BACKENDS(WorkerResults);

}  // namespace
