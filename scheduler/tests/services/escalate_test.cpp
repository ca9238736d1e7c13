/*
 * Tests the escalate tool called as the root session of execution e1, on every database backend.
 * Each call passes a batch of questions, and each question becomes its own event. A blocking batch
 * moves the session, and the execution if it is working, to input-required. The helpers read and
 * write the status and state-change rows through one connection, and triggers stand in for a
 * concurrent cancel or a failing insert.
 */
#include "services/escalate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/mcp_fixture.hpp"
#include "services/rows.hpp"

namespace {

using nlohmann::json;
using scheduler::db::Conn;

// Fixture over the MCP test base; every helper runs its query inside with_conn and copies the
// result out of the lambda.
class Escalate : public lwtest::mcp::McpTest {
 protected:
  // Returns the status column of row id in table, as read by the rows helper.
  std::string status(std::string_view table, const std::string& id) {
    std::string out;
    with_conn([&](Conn& c) { out = lwtest::rows::status_of(c, table, id); });
    return out;
  }
  // The state changes of the root session, or of the execution itself ("").
  std::vector<json> state_changes(const std::string& session_id) {
    // Execution id "e1" is fixed, matching the execution every test in this fixture escalates in.
    std::vector<json> out;
    with_conn([&](Conn& c) { out = lwtest::rows::state_changes(c, "e1", session_id); });
    return out;
  }
  // The table name is formatted into the SQL text, so it must be a literal table name; only status
  // and id are bound parameters.
  void set_status(std::string_view table, std::string_view id, std::string_view status) {
    with_conn([&](Conn& c) {
      lwtest::catalogue::exec(c, fmt::format("UPDATE {} SET status = ? WHERE id = ?", table), {status, id});
    });
  }
};

TEST_P(Escalate, BlockingBatchStoresEachQuestionAndWaitsForTheUser) {
  // Subscribed before the call, so every event the call announces is captured.
  auto rx = state().events.subscribe();
  // "extra" is given with keys z then a, so the stored payload can show that keys come out sorted.
  const json options = json::array({{{"label", "A"}, {"description", "first"}, {"extra", {{"z", 1}, {"a", 2}}}},
                                    {{"label", "B"}, {"description", "second"}}});
  const json result = tool_ok("root", "escalate",
                              {{"questions", json::array({{{"question", "Which parser?"},
                                                           {"context", "Both work"},
                                                           {"options", options}},
                                                          {{"question", "Ship today?"}},
                                                          {{"question", "FYI: tests are slow"}}})}});

  // Exactly batch_id and question_ids, with no other keys in the reply.
  ASSERT_EQ(result.size(), 2u) << result.dump();
  const std::string batch = result["batch_id"].get<std::string>();
  // 36 characters is the canonical hyphenated UUID form (32 hex digits and four hyphens).
  EXPECT_EQ(batch.size(), 36u);
  // Index 14 is the first character of the third group, which holds the UUID version digit.
  EXPECT_EQ(batch[14], '4') << batch;  // a version 4 UUID
  const auto stored = events_of("root");
  ASSERT_EQ(stored.size(), 4u);  // three questions, then the session's state change
  // Every question event shares this prefix; the batch index follows it, and the batch size is 3
  // for all three events.
  const std::string prefix = R"({"parts":[{"data":{"batch_id":")" + batch + R"(","batch_index":)";
  EXPECT_EQ(stored[0], std::make_pair(std::string("platform"),
                                      prefix + R"(0,"batch_size":3,"context":"Both work","importance":"blocking",)"
                                               R"("options":[{"description":"first","extra":{"a":2,"z":1},)"
                                               R"("label":"A"},{"description":"second","label":"B"}],)"
                                               R"("question":"Which parser?","type":"escalate"}}],)"
                                               R"("role":"ROLE_AGENT"})"));
  // A question given without context or options stores neither key, instead of storing them as
  // null or empty.
  EXPECT_EQ(stored[1].second, prefix + R"(1,"batch_size":3,"importance":"blocking","question":"Ship today?",)"
                                       R"("type":"escalate"}}],"role":"ROLE_AGENT"})");
  EXPECT_EQ(stored[2].second, prefix + R"(2,"batch_size":3,"importance":"blocking",)"
                                       R"("question":"FYI: tests are slow","type":"escalate"}}],"role":"ROLE_AGENT"})");
  EXPECT_EQ(stored[3], std::make_pair(std::string("state_change"),
                                      std::string(R"({"from":"working","to":"input-required"})")));

  // The ids answered are the questions' events, in order.
  const auto ids = announced(rx);
  // The execution's change is announced but is not one of the root session's events, so events_of
  // returns four rows against five ids here.
  ASSERT_EQ(ids.size(), 5u);  // three questions, the session's change, the execution's change
  EXPECT_EQ(result["question_ids"], json(std::vector<std::int64_t>(ids.begin(), ids.begin() + 3)));

  EXPECT_EQ(status("sessions", "root"), "input-required");
  EXPECT_EQ(status("executions", "e1"), "input-required");
  // The empty session id selects the execution-level change, from working to input-required.
  EXPECT_EQ(state_changes(""), std::vector<json>{json({{"from", "working"}, {"to", "input-required"}})});
}

// With importance "fyi" the question is stored, but neither the session nor the execution changes
// status, and no state-change event is written.
TEST_P(Escalate, InformationalBatchChangesNoStatus) {
  const json result = tool_ok(
      "root", "escalate", {{"questions", json::array({{{"question", "Heads up"}}})}, {"importance", "fyi"}});
  EXPECT_EQ(result["question_ids"].size(), 1u);
  const auto stored = events_of("root");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].second.find(R"("importance":"fyi")"), std::string::npos) << stored[0].second;
  EXPECT_EQ(rows("events"), 1);
  EXPECT_EQ(status("sessions", "root"), "working");
  EXPECT_EQ(status("executions", "e1"), "working");
}

TEST_P(Escalate, ExecutionMovesOnlyFromWorking) {
  // The execution is put in input-required beforehand, so only the session transition is expected.
  set_status("executions", "e1", "input-required");
  tool_ok("root", "escalate", {{"questions", json::array({{{"question", "q"}}})}});
  EXPECT_EQ(status("sessions", "root"), "input-required");
  EXPECT_EQ(state_changes("root").size(), 1u);
  EXPECT_EQ(status("executions", "e1"), "input-required");
  // The execution was not in working, so it records no state change of its own.
  EXPECT_EQ(state_changes("").size(), 0u);
}

// A cancel (of the session, or of the whole execution) that lands after the
// call was authenticated and before its status moves: what it ended stays
// ended, and the questions asked are kept.
TEST_P(Escalate, ConcurrentCancelKeepsTheSessionCanceled) {
  // Each case names the cancel, gives the SQL the trigger runs after the first question event is
  // inserted, and gives the execution status expected afterwards.
  struct Case {
    const char* what;
    std::string on_question;  // what the other actor does when the first question is stored
    const char* execution_after;
  };
  const Case cases[] = {
      {"session canceled", "UPDATE sessions SET status = 'canceled' WHERE id = 'root';", "working"},
      {"execution canceled",
       "UPDATE sessions SET status = 'canceled' WHERE id = 'root'; "
       "UPDATE executions SET status = 'canceled' WHERE id = 'e1';",
       "canceled"},
  };
  // Each case starts from no events and both rows in working, and the trigger is dropped at the
  // end so the next case can create it again.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    with_conn([&](Conn& c) {
      lwtest::catalogue::exec(c, "DELETE FROM events");
      lwtest::catalogue::exec(c, "UPDATE sessions SET status = 'working' WHERE id = 'root'");
      lwtest::catalogue::exec(c, "UPDATE executions SET status = 'working' WHERE id = 'e1'");
      // The condition limits the trigger to question events (event_type platform), so it fires on
      // the first question insert.
      lwtest::rows::trigger(c, "cancel_meanwhile", "AFTER INSERT", "events",
                            "NEW.event_type = 'platform'", k.on_question);
    });

    const json result = tool_ok("root", "escalate", {{"questions", json::array({{{"question", "q"}}})}});

    EXPECT_EQ(result["question_ids"].size(), 1u);
    // The session stays canceled instead of being moved to input-required over the cancel.
    EXPECT_EQ(status("sessions", "root"), "canceled");
    EXPECT_EQ(status("executions", "e1"), k.execution_after);
    // Only the question is stored, so the call recorded no state change for either row.
    EXPECT_EQ(rows("events"), 1);  // the question alone: no state change was recorded
    with_conn([](Conn& c) {
      // SQLite triggers are dropped by name alone; the other backend also needs the table name and
      // its trigger function removed.
      if (c.backend() == scheduler::db::DbBackend::Sqlite) {
        lwtest::catalogue::exec(c, "DROP TRIGGER cancel_meanwhile");
      } else {
        lwtest::catalogue::exec(c, "DROP TRIGGER cancel_meanwhile ON events");
        lwtest::catalogue::exec(c, "DROP FUNCTION cancel_meanwhile_fn");
      }
    });
  }
}

TEST_P(Escalate, AFailedQuestionKeepsTheOnesBeforeIt) {
  with_conn([](Conn& c) {
    const bool sqlite = c.backend() == scheduler::db::DbBackend::Sqlite;
    // Refuses only the second question (batch_index 1), leaving the first insert to succeed.
    lwtest::rows::trigger(c, "refuse_second", "BEFORE INSERT", "events", "NEW.payload LIKE '%\"batch_index\":1%'",
                          sqlite ? "SELECT RAISE(ABORT, 'event store refused');"
                                 : "RAISE EXCEPTION 'event store refused';");
  });
  const json error = tool_error("root", "escalate",
                                {{"questions", json::array({{{"question", "one"}}, {{"question", "two"}}})}});
  // -32603 is the JSON-RPC internal error code.
  EXPECT_EQ(error["code"], -32603);
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("database error: insert event failed: "))
      << error.dump();
  // The first question's event stays stored even though the call failed.
  EXPECT_EQ(rows("events"), 1);
  // The session status is not changed when a question insert fails.
  EXPECT_EQ(status("sessions", "root"), "working");
}

// Runs every test in the fixture once per supported database backend.
LW_INSTANTIATE_BACKENDS(Escalate);

}  // namespace
