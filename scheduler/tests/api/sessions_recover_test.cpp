/*
 * Exercises the session recovery endpoint over HTTP on both database backends. SetUp builds a
 * failed execution e1 with a failed root and a failed child, and an input-required execution e2
 * with a failed child; every session carries an agent session, a working directory and three
 * recovery attempts, and one stale task is queued for the root. The tests check a full revival, a
 * child recovery that leaves its execution alone, each refusal with its status and error text, the
 * character-counted message limit, and that a failure inside the recovery leaves the rows as they
 * were.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/sessions.hpp"
#include "db/catalogue_fixtures.hpp"
#include "db/run_fixtures.hpp"
#include "db/sessions.hpp"
#include "kit/app_fixture.hpp"
#include "services/prompt.hpp"
#include "services/rows.hpp"

namespace {

using namespace lwtest::run;
using nlohmann::json;
using scheduler::db::Conn;
namespace rows = lwtest::rows;

// The state_change payload a manual recovery writes; the success test expects it once for the root
// session and once at execution level.
const json kRecovered = {{"from", "failed"}, {"manual_recovery", true}, {"to", "submitted"}};

// Execution e1 (failed, project p1 with one MCP server) with a failed root r
// and a failed child k; execution e2 (input-required) with a failed child c.
class RecoverSession : public lwtest::AppTest {
 protected:
  // Returns at once when the base fixture skipped or failed, so no rows are inserted after a
  // failed base setup.
  void SetUp() override {
    lwtest::AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](Conn& c) {
      // The config carries a system_prompt of its own; the recovered task must hold the prompt
      // built from the system_prompt column instead.
      lwtest::catalogue::insert_agent(c, {.id = "agent-1",
                                          .name = "lead",
                                          .config = R"({"model":"m1","system_prompt":"stale"})",
                                          .sandbox_config = R"({"net":false})",
                                          .system_prompt = "Be brief."});
      lwtest::catalogue::insert_project(c, "p1", "proj");
      lwtest::catalogue::insert_mcp_server(c, "m1", "files", R"({"command":"fs"})");
      exec(c, "INSERT INTO project_mcp_servers (project_id, mcp_server_id) VALUES ('p1', 'm1')");
      // e1 is inserted by hand so it belongs to project p1 and its MCP server; the task expected
      // for c in e2 carries neither project_id nor mcp_servers.
      exec(c, "INSERT INTO executions (id, project_id, context_id, status) VALUES ('e1', 'p1', 'ctx', 'failed')");
      insert_execution(c, "e2", "input-required");
      insert_session(c, {.id = "r", .execution_id = "e1", .status = "failed", .slug = "bold-hawk"});
      insert_session(c, {.id = "k", .execution_id = "e1", .parent_session_id = "r", .status = "failed"});
      insert_session(c, {.id = "r2", .execution_id = "e2", .status = "input-required", .slug = "calm-lynx"});
      insert_session(c, {.id = "c", .execution_id = "e2", .parent_session_id = "r2", .status = "failed",
                         .slug = "keen-otter"});
      // Each session gets agent_session_id as-<id> and cwd /work/<id>; the success test expects
      // these in the task and the attempts reset from 3 to 0.
      exec(c, "UPDATE sessions SET agent_session_id = 'as-' || id, cwd = '/work/' || id, recovery_attempts = 3");
      // A stale task for r: a successful recovery drains it, while every refusal or failure must
      // leave it queued.
      exec(c, "INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES ('e1', 'r', '{\"old\":1}')");
    });
  }

  lwtest::HttpResponse recover(std::string_view id, std::string_view body = "{}") {
    return client().post_json("/api/sessions/" + std::string(id) + "/recover", body);
  }

  std::string status(std::string_view table, std::string_view id) {
    std::string s;
    with_conn([&](Conn& c) { s = rows::status_of(c, table, id); });
    return s;
  }
  std::vector<json> tasks(std::string_view id) {
    std::vector<json> out;
    with_conn([&](Conn& c) { out = rows::tasks_of(c, id); });
    return out;
  }
};

// Recovering the root of a failed execution moves both the session and the execution to submitted
// and writes the recovery state_change at both levels.
TEST_P(RecoverSession, RootOfAFailedExecutionRevivesBoth) {
  auto r = recover("r");

  ASSERT_EQ(r.status, 200) << r.body;
  // The first 11 characters are exactly {"session": so the session object must be the answer's
  // first key.
  EXPECT_EQ(r.body.substr(0, 11), R"({"session":)");
  const json answer = r.json();
  EXPECT_EQ(answer["execution_recovered"], true);
  EXPECT_EQ(answer["session"]["status"], "submitted");
  EXPECT_EQ(answer["session"]["recovery_attempts"], 0);
  EXPECT_TRUE(answer["session"]["completed_at"].is_null());
  EXPECT_EQ(status("executions", "e1"), "submitted");
  with_conn([](Conn& c) {
    EXPECT_EQ(rows::state_changes(c, "e1", "r"), std::vector<json>{kRecovered});
    EXPECT_EQ(rows::state_changes(c, "e1", ""), std::vector<json>{kRecovered});
  });

  // The one queued task, whole: the stale one is gone.
  std::string prompt;
  with_conn([&](Conn& c) {
    // The expected prompt comes from the same builder the server uses, so the test checks that the
    // task carries it and that it includes the agent's system_prompt column.
    auto session = scheduler::db::sessions::get_by_id(c, "r").value();
    prompt = scheduler::prompt::system_prompt_for_session(c, session, "lead", "Be brief.", 3).value();
  });
  EXPECT_NE(prompt.find("Be brief."), std::string::npos);
  // The sandbox config becomes the driver config, the MCP server gains a stdio type, a body
  // without a message yields the default recovery text, and the agent session becomes
  // resumeSessionId.
  const json expected = {
      {"agent_config", {{"model", "m1"}, {"system_prompt", prompt}}},
      {"agent_id", "agent-1"},
      {"cwd", "/work/r"},
      {"driver", {{"config", {{"net", false}}}, {"platform", "claude_sdk"}}},
      {"mcp_servers", {{"files", {{"command", "fs"}, {"type", "stdio"}}}}},
      {"message", {{"parts", {{{"text", "[recovery] Session resumed by user."}}}}, {"role", "ROLE_USER"}}},
      {"project_id", "p1"},
      {"resumeSessionId", "as-r"},
  };
  EXPECT_EQ(tasks("r"), std::vector<json>{expected});
}

TEST_P(RecoverSession, ChildLeavesALiveExecutionAlone) {
  // An explicit empty message is kept as one empty text part rather than replaced by the default
  // text.
  auto r = recover("c", R"({"message":""})");

  ASSERT_EQ(r.status, 200) << r.body;
  // e2 is input-required, not failed, so only the child is revived: the execution's status stays
  // and no execution-level events are written.
  EXPECT_EQ(r.json()["execution_recovered"], false);
  EXPECT_EQ(status("sessions", "c"), "submitted");
  EXPECT_EQ(status("executions", "e2"), "input-required");
  with_conn([](Conn& c) { EXPECT_TRUE(rows::state_changes(c, "e2", "").empty()); });
  auto queued = tasks("c");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["message"]["parts"], json::array({{{"text", ""}}}));
  EXPECT_FALSE(queued[0].contains("project_id"));
  EXPECT_FALSE(queued[0].contains("mcp_servers"));
}

TEST_P(RecoverSession, Refusals) {
  struct Case {
    const char* name;
    const char* setup;  // a statement run first, or nullptr
    const char* session;
    const char* body;
    int status;
    std::string error;
  };
  // The not-failed case hits r2, which is input-required, and the child case hits k, whose
  // execution e1 is still failed; the agent and session cases target r, which would otherwise
  // recover.
  const Case cases[] = {
      {"unknown", nullptr, "nope", "{}", 404, "session not found: nope"},
      {"not failed", nullptr, "r2", "{}", 409, "session must be 'failed' to recover (current: input-required)"},
      {"child of failed execution", nullptr, "k", "{}", 409,
       "cannot recover child session while execution is failed — recover the root lead session first"},
      {"canceled execution", "UPDATE executions SET status = 'canceled' WHERE id = 'e2'", "c", "{}", 409,
       "cannot recover session in a canceled execution"},
      {"completed execution", "UPDATE executions SET status = 'completed' WHERE id = 'e2'", "c", "{}", 409,
       "cannot recover session in a completed execution"},
      {"disabled agent", "UPDATE agents SET enabled = false", "r", "{}", 400, "agent is disabled: lead"},
      {"agent type", "UPDATE agents SET agent_type = 'codex_sdk'", "r", "{}", 400,
       "agent type 'codex_sdk' does not support recovery"},
      {"deleted agent", "UPDATE agents SET deleted_at = CURRENT_TIMESTAMP", "r", "{}", 404,
       "agent not found: agent-1"},
      {"no agent session", "UPDATE sessions SET agent_session_id = NULL WHERE id = 'r'", "r", "{}", 400,
       "no agent session ID available for recovery"},
      {"no cwd", "UPDATE sessions SET cwd = NULL WHERE id = 'r'", "r", "{}", 400,
       "no working directory available for recovery"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.setup != nullptr) with_conn([&](Conn& c) { exec(c, k.setup); });
    auto r = recover(k.session, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json(), json({{"error", k.error}}));
    // Undo the set-up for the next case.
    with_conn([](Conn& c) {
      exec(c, "UPDATE executions SET status = 'input-required' WHERE id = 'e2'");
      exec(c, "UPDATE agents SET enabled = true, agent_type = 'claude_sdk', deleted_at = NULL");
      exec(c, "UPDATE sessions SET agent_session_id = 'as-' || id, cwd = '/work/' || id");
    });
  }
  // No refusal wrote an event or touched the root or its stale task, so every check runs before
  // any change is made.
  with_conn([](Conn& c) { EXPECT_EQ(rows::count(c, "SELECT COUNT(*) AS n FROM events"), 0); });
  EXPECT_EQ(status("sessions", "r"), "failed");
  EXPECT_EQ(tasks("r").size(), 1u);
}

TEST_P(RecoverSession, MessageLengthCountsCharacters) {
  // A byte count would refuse this message, so its acceptance shows that the limit counts
  // characters.
  const std::string longest = std::string(9'999, 'a') + "\xC3\xA9";  // 10,000 characters, 10,001 bytes
  auto ok = recover("c", json{{"message", longest}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  // Sent to r, which then stays failed: the length is checked before anything changes.
  auto too_long = recover("r", json{{"message", std::string(10'001, 'a')}}.dump());
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.json()["error"], "message must be 10,000 characters or fewer");
  EXPECT_EQ(status("sessions", "r"), "failed");
}

TEST_P(RecoverSession, FailureInsideTheTransactionLeavesTheSessionFailed) {
  // Makes writing r's events fail; the 500 that follows must undo the status changes and the task
  // drain together.
  with_conn([](Conn& c) { rows::refuse_events_for(c, "r"); });

  auto r = recover("r");

  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(status("sessions", "r"), "failed");
  EXPECT_EQ(status("executions", "e1"), "failed");
  EXPECT_EQ(tasks("r"), std::vector<json>{json({{"old", 1}})}) << "the queued tasks stay as they were";
}

// A storage failure inside the recovery names its step once, followed by the
// database's own words.
TEST_P(RecoverSession, StorageFailuresNameTheirStepOnce) {
  struct Case {
    const char* step;
    const char* sqlite_setup;
    const char* postgres_setup;
  };
  const Case cases[] = {
      {"list project MCP servers failed: ", "DROP TABLE project_mcp_servers", "DROP TABLE project_mcp_servers"},
      {"drain stale tasks failed: ",
       "CREATE TRIGGER refuse BEFORE DELETE ON task_queue BEGIN SELECT RAISE(ABORT, 'task store refused'); END",
       "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'task store refused'; END $$ "
       "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE DELETE ON task_queue FOR EACH ROW EXECUTE FUNCTION refuse()"},
      {"recovery task_queue insert failed: ",
       "CREATE TRIGGER refuse BEFORE INSERT ON task_queue BEGIN SELECT RAISE(ABORT, 'task store refused'); END",
       "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'task store refused'; END $$ "
       "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON task_queue FOR EACH ROW EXECUTE FUNCTION refuse()"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    // Each case alters the schema, so the fixture is torn down and rebuilt to start every case
    // from a fresh database.
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    with_conn([&](Conn& c) {
      // The backends need different trigger syntax to refuse a task_queue delete or insert;
      // dropping the link table breaks the MCP server listing on both.
      auto done = c.execute_raw(c.backend() == scheduler::db::DbBackend::Sqlite ? k.sqlite_setup : k.postgres_setup);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    });

    auto r = recover("r");

    EXPECT_EQ(r.status, 500) << r.body;
    const std::string error = r.json()["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(k.step)) << error;
    // Searching for another " failed: " only after the step prefix shows the step is named once,
    // with the database's own message after it.
    EXPECT_EQ(error.find(" failed: ", std::string_view(k.step).size()), std::string::npos) << error;
    EXPECT_EQ(status("sessions", "r"), "failed");
  }
}

LW_INSTANTIATE_BACKENDS(RecoverSession);

}  // namespace
