// The liveness scan over stale sessions and mismatched executions, on both
// backends, with the cut-off given directly (as the liveness task gives it).

#include "services/recovery.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sessions.hpp"
#include "db/task_queue.hpp"
#include "kit/capture.hpp"
#include "kit/process.hpp"
#include "services/service_fixture.hpp"
#include "support/time.hpp"

namespace scheduler::services::recovery {
namespace {

using lwtest::run::exec;
using nlohmann::json;

constexpr const char* kLongAgo = "2001-01-01 00:00:00";

class LivenessScan : public lwtest::ServiceTest {
 protected:
  void SetUp() override {
    lwtest::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](db::Conn& c) { lwtest::run::insert_agent(c); });
  }

  // A session of its own execution; stale (its clocks long ago) unless told
  // otherwise, resumable (agent session id and working directory) unless told
  // otherwise.
  struct Stale {
    std::string id;
    std::string status = "working";
    std::int64_t attempts = 0;
    bool agent_session = true;
    bool cwd = true;
    std::string execution_status = "working";
    std::optional<std::string> parent;
    std::string execution;  // empty: "x-" + id
  };
  void add(const Stale& s) {
    const std::string execution = s.execution.empty() ? "x-" + s.id : s.execution;
    with_conn([&](db::Conn& c) {
      if (s.execution.empty()) lwtest::run::insert_execution(c, execution, s.execution_status);
      lwtest::run::insert_session(
          c, {.id = s.id, .execution_id = execution, .parent_session_id = s.parent, .status = s.status});
      exec(c, "UPDATE sessions SET recovery_attempts = ?, agent_session_id = ?, cwd = ? WHERE id = ?",
           {s.attempts, s.agent_session ? std::optional<std::string>("agent-" + s.id) : std::nullopt,
            s.cwd ? std::optional<std::string>("/tmp") : std::nullopt, s.id});
      lwtest::run::set_ts(c, "sessions", s.id, "last_progress_at", kLongAgo);
      lwtest::run::set_ts(c, "sessions", s.id, "updated_at", kLongAgo);
    });
  }

  // The server's pending stops, as the scan sees them.
  app::StopRequests stops_;

  LivenessScanReport scan(std::int64_t max_attempts = 2) {
    return run(run_liveness_scan(pool(), queue(), events(), stops_, max_attempts, support::now_utc()));
  }

  std::vector<json> tasks_of(std::string_view session_id) {
    std::vector<json> out;
    with_conn([&](db::Conn& c) {
      auto rows = c.fetch_all("SELECT task_payload FROM task_queue WHERE session_id = ? ORDER BY id", {session_id});
      ASSERT_TRUE(rows.has_value());
      for (const auto& row : *rows) out.push_back(json::parse(row.text("task_payload").value()));
    });
    return out;
  }
};

TEST_P(LivenessScan, AnEmptyDatabaseGivesAReportOfZeros) {
  const auto report = scan();
  EXPECT_EQ(report.recovered + report.failed + report.skipped + report.non_resumable_failed + report.reconciled, 0U);
}

TEST_P(LivenessScan, AStaleResumableSessionIsResubmittedWithItsResumeId) {
  add({.id = "w1"});
  add({.id = "i1", .status = "input-required", .attempts = 1, .execution_status = "input-required"});
  const auto report = scan();
  EXPECT_EQ(report.recovered, 2U);
  EXPECT_EQ(report.failed, 0U);

  EXPECT_EQ(status_of("sessions", "w1"), "submitted");
  EXPECT_EQ(state_changes("x-w1", "w1"),
            std::vector<json>({{{"from", "working"}, {"recovery_attempt", 1}, {"to", "submitted"}}}));
  EXPECT_EQ(status_of("executions", "x-w1"), "working") << "a working root's execution is not touched";
  const auto tasks = tasks_of("w1");
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0]["resumeSessionId"], "agent-w1");
  EXPECT_EQ(tasks[0]["cwd"], "/tmp");
  EXPECT_EQ(tasks[0]["message"], json::parse(R"({"parts":[{"text":"[recovery] Session resumed."}],"role":"ROLE_USER"})"));
  EXPECT_EQ(tasks[0]["driver"], json({{"config", json::object()}, {"platform", "claude_sdk"}}));
  EXPECT_TRUE(tasks[0]["agent_config"]["system_prompt"].is_string());

  // A waiting root goes back to "submitted" with its execution, whose change
  // is stored with its event.
  EXPECT_EQ(status_of("sessions", "i1"), "submitted");
  EXPECT_EQ(count_rows("SELECT recovery_attempts AS n FROM sessions WHERE id = 'i1'"), 2);
  EXPECT_EQ(status_of("executions", "x-i1"), "submitted");
  EXPECT_EQ(state_changes("x-i1", ""), std::vector<json>({{{"from", "input-required"}, {"to", "submitted"}}}));
}

TEST_P(LivenessScan, SessionsThatCannotResumeAreFailed) {
  add({.id = "over", .attempts = 2});
  add({.id = "codex", .attempts = 0});
  // A child whose worker never reported an agent session id, under a root
  // that is still at work.
  add({.id = "holder", .agent_session = true});
  add({.id = "no-agent-session", .agent_session = false, .parent = "holder", .execution = "x-holder"});
  with_conn([](db::Conn& c) {
    exec(c, "INSERT INTO agents (id, name, agent_type, config) VALUES ('codex-agent', 'cx', 'codex_sdk', '{}')");
    exec(c, "UPDATE sessions SET agent_id = 'codex-agent' WHERE id = 'codex'");
    // Its worker reports progress: its clocks lie past any cut-off.
    lwtest::run::set_ts(c, "sessions", "holder", "last_progress_at", "2999-01-01 00:00:00");
    lwtest::run::set_ts(c, "sessions", "holder", "updated_at", "2999-01-01 00:00:00");
  });
  const auto report = scan();
  EXPECT_EQ(report.failed, 1U);
  EXPECT_EQ(report.non_resumable_failed, 2U);
  EXPECT_EQ(report.recovered, 0U);

  EXPECT_EQ(state_changes("x-over", "over"),
            std::vector<json>({{{"error", "recovery budget exhausted after 2 attempts"},
                                {"error_kind", "recovery_exhausted"},
                                {"from", "working"},
                                {"to", "failed"}}}));
  const json not_resumable{{"error", "session agent type does not support resume"},
                           {"error_kind", "non_resumable_stale"},
                           {"from", "working"},
                           {"to", "failed"}};
  EXPECT_EQ(state_changes("x-codex", "codex"), std::vector<json>{not_resumable});
  // Without an agent session id there is nothing to resume: the child is
  // failed, not left "working" for ever, and its parent decides.
  EXPECT_EQ(state_changes("x-holder", "no-agent-session"), std::vector<json>{not_resumable});
  EXPECT_EQ(status_of("sessions", "no-agent-session"), "failed");
  EXPECT_EQ(status_of("sessions", "holder"), "working");
  EXPECT_EQ(status_of("executions", "x-holder"), "working");
  for (const char* id : {"over", "codex"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status_of("sessions", id), "failed");
    EXPECT_EQ(status_of("executions", std::string("x-") + id), "failed") << "the crash handler fails a root's execution";
  }
  EXPECT_TRUE(tasks_of("over").empty());
}

// A stale root whose worker never reported an agent session id is not failed
// by the session phases: with nothing open below it and no queued work, the
// reconciliation waits it for the user.
TEST_P(LivenessScan, AStaleRootWithNothingToResumeWaitsForInput) {
  add({.id = "root", .agent_session = false});
  const auto report = scan();
  EXPECT_EQ(report.non_resumable_failed, 0U);
  EXPECT_EQ(report.reconciled, 1U);
  EXPECT_EQ(status_of("sessions", "root"), "input-required");
  EXPECT_EQ(state_changes("x-root", "root"),
            std::vector<json>(
                {{{"from", "working"}, {"reason", "idle_root"}, {"reconciled", true}, {"to", "input-required"}}}));
  EXPECT_EQ(status_of("executions", "x-root"), "input-required");
}

// Such a root with work queued for it (a message its agent never ran, or one
// handed to the worker that died) would never be taken up again, nor wait
// for input: it goes back to "submitted" with all its tasks waiting again, in
// their order, so a worker starts its agent afresh on them; over the budget
// it is failed instead.
TEST_P(LivenessScan, AStaleRootWithNothingToResumeStartsAfreshOnItsQueuedWork) {
  add({.id = "root", .agent_session = false});
  add({.id = "spent", .attempts = 2, .agent_session = false});
  with_conn([](db::Conn& c) {
    for (const char* text : {"handed", "waiting"}) {
      ASSERT_TRUE(db::task_queue::enqueue(c, "x-root", "root", json{{"text", text}}).has_value());
    }
    ASSERT_TRUE(db::task_queue::enqueue(c, "x-spent", "spent", json{{"text", "late"}}).has_value());
    exec(c, "UPDATE task_queue SET handed_out_at = CURRENT_TIMESTAMP, received_at = CURRENT_TIMESTAMP "
            "WHERE id = (SELECT MIN(id) FROM task_queue WHERE session_id = 'root')");
  });
  const auto report = scan();
  EXPECT_EQ(report.recovered, 1U);
  EXPECT_EQ(report.reconciled, 0U);

  EXPECT_EQ(status_of("sessions", "root"), "submitted");
  EXPECT_EQ(state_changes("x-root", "root"),
            std::vector<json>({{{"from", "working"}, {"recovery_attempt", 1}, {"to", "submitted"}}}));
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = 'root' AND handed_out_at IS NULL"), 2);
  with_conn([](db::Conn& c) {
    auto first = db::task_queue::pop_by_session(c, "root");
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((**first).task_payload, json({{"text", "handed"}}));
  });

  EXPECT_EQ(status_of("sessions", "spent"), "failed");
  EXPECT_EQ(status_of("executions", "x-spent"), "failed");
}

// A resubmission that cannot queue its task names the step once, with the
// database's own words.
TEST_P(LivenessScan, AResubmissionThatCannotQueueNamesTheStepOnce) {
  add({.id = "w1"});
  with_conn([](db::Conn& c) {
    lwtest::rows::trigger(c, "refuse_tasks", "BEFORE INSERT", "task_queue", "NEW.session_id = 'w1'",
                          c.backend() == db::DbBackend::Sqlite ? "SELECT RAISE(ABORT, 'task store refused');"
                                                               : "RAISE EXCEPTION 'task store refused';");
  });
  db::Session read;
  with_conn([&](db::Conn& c) { read = db::sessions::get_by_id(c, "w1").value(); });
  auto outcome = run(recover_session(pool(), queue(), events(), stops_, read,
                                     db::sessions::cutoff_text(backend(), support::now_utc())));
  ASSERT_FALSE(outcome.has_value());
  const std::string& message = outcome.error().message();
  EXPECT_TRUE(message.starts_with("recovery task_queue insert failed: ")) << message;
  EXPECT_NE(message.find("task store refused"), std::string::npos) << message;
  EXPECT_EQ(message.find("failed: ", std::string_view("recovery task_queue insert failed: ").size()),
            std::string::npos)
      << message;
  EXPECT_EQ(status_of("sessions", "w1"), "working");
}

TEST_P(LivenessScan, SessionsThatMovedOrCannotBeTouchedAreLeftAlone) {
  add({.id = "beating"});
  add({.id = "no-cwd", .cwd = false});
  add({.id = "ended-execution", .execution_status = "canceled"});
  add({.id = "waiting-no-agent-session", .status = "input-required", .agent_session = false});
  // A worker's heartbeat after the cut-off (during the grace period).
  const auto cutoff = support::now_utc() - std::chrono::hours(1);
  with_conn([](db::Conn& c) {
    exec(c, "UPDATE sessions SET last_progress_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = 'beating'");
  });
  // The session phases only: the reconciliation would rightly move the idle
  // roots left here.
  const auto counts = run(recover_stale_sessions(pool(), queue(), events(), stops_, 2, cutoff));
  EXPECT_EQ(counts.recovered + counts.failed + counts.skipped, 0U);
  EXPECT_EQ(run(fail_stale_non_resumable(pool(), queue(), events(), stops_, cutoff)), 0U);
  for (const char* id : {"beating", "no-cwd", "ended-execution"}) EXPECT_EQ(status_of("sessions", id), "working") << id;
  EXPECT_EQ(status_of("sessions", "waiting-no-agent-session"), "input-required");
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM events"), 0);
}

// The resubmission re-checks staleness at the moment of its write: progress
// reported after the scan read the session wins.
TEST_P(LivenessScan, ProgressAfterTheQueryWinsOverTheResubmission) {
  add({.id = "w1"});
  db::Session read;
  with_conn([&](db::Conn& c) { read = db::sessions::get_by_id(c, "w1").value(); });
  const auto cutoff = support::now_utc() - std::chrono::minutes(1);
  with_conn([](db::Conn& c) { exec(c, "UPDATE sessions SET last_progress_at = CURRENT_TIMESTAMP WHERE id = 'w1'"); });
  auto outcome = run(recover_session(pool(), queue(), events(), stops_, read, db::sessions::cutoff_text(backend(), cutoff)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(status_of("sessions", "w1"), "working");
  EXPECT_TRUE(tasks_of("w1").empty());
  EXPECT_EQ(count_rows("SELECT recovery_attempts AS n FROM sessions WHERE id = 'w1'"), 0);

  // A deleted agent: failed for good, and the scan counts it as dealt with.
  with_conn([](db::Conn& c) { lwtest::run::set_ts(c, "sessions", "w1", "last_progress_at", kLongAgo); });
  with_conn([](db::Conn& c) { exec(c, "UPDATE agents SET deleted_at = CURRENT_TIMESTAMP"); });
  outcome = run(recover_session(pool(), queue(), events(), stops_, read, db::sessions::cutoff_text(backend(), cutoff)));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(status_of("sessions", "w1"), "failed");
}

TEST_P(LivenessScan, ExecutionsAreReconciledWithTheirSessions) {
  // Case 1: a working execution whose sessions all wait or ended.
  add({.id = "r1", .status = "input-required", .execution_status = "working"});
  add({.id = "r1-child", .status = "completed", .parent = "r1", .execution = "x-r1"});
  // Case 1 does not take an execution with a submitted session.
  add({.id = "r2", .status = "input-required"});
  add({.id = "r2-child", .status = "submitted", .parent = "r2", .execution = "x-r2"});
  // Case 2: an idle working root without children or queued work.
  add({.id = "r3", .status = "working", .agent_session = false});
  // Case 3: every session ended; the execution takes the root's status.
  add({.id = "r4", .status = "failed", .execution_status = "input-required"});
  add({.id = "r4-child", .status = "completed", .parent = "r4", .execution = "x-r4"});
  add({.id = "r5", .status = "canceled", .execution_status = "submitted"});
  // An agent that cannot resume would otherwise fail r3 first.
  with_conn([](db::Conn& c) { exec(c, "UPDATE sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = 'r3'"); });

  const auto reconciled = run(reconcile_executions(pool(), events(), support::now_utc()));
  EXPECT_EQ(reconciled, 4U);
  EXPECT_EQ(status_of("executions", "x-r1"), "input-required");
  EXPECT_EQ(state_changes("x-r1", ""),
            std::vector<json>({{{"from", "working"}, {"reconciled", true}, {"to", "input-required"}}}));
  EXPECT_EQ(status_of("executions", "x-r2"), "working");
  EXPECT_EQ(status_of("sessions", "r3"), "input-required");
  EXPECT_EQ(state_changes("x-r3", "r3"),
            std::vector<json>(
                {{{"from", "working"}, {"reason", "idle_root"}, {"reconciled", true}, {"to", "input-required"}}}));
  EXPECT_EQ(status_of("executions", "x-r3"), "input-required");
  EXPECT_EQ(status_of("executions", "x-r4"), "failed");
  EXPECT_EQ(state_changes("x-r4", ""),
            std::vector<json>({{{"from", "input-required"}, {"reconciled", true}, {"to", "failed"}}}));
  EXPECT_EQ(status_of("executions", "x-r5"), "canceled");
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM executions WHERE id = 'x-r5' AND completed_at IS NOT NULL"), 1);
}

// An execution the reconciliation cannot read is named in its error line.
TEST_P(LivenessScan, AnExecutionTheReconciliationCannotReadIsLogged) {
  add({.id = "r5", .status = "canceled", .execution_status = "submitted"});
  with_conn([](db::Conn& c) {
    // A value the execution's reader cannot decode.
    if (c.backend() == db::DbBackend::Postgres) {
      exec(c, "ALTER TABLE executions ALTER COLUMN max_depth TYPE TEXT");
    }
    exec(c, "UPDATE executions SET max_depth = 'deep' WHERE id = 'x-r5'");
  });
  std::uint64_t reconciled = 1;
  const std::string out =
      lwtest::capture_stdout([&] { reconciled = run(reconcile_executions(pool(), events(), support::now_utc())); });
  EXPECT_EQ(reconciled, 0U);
  EXPECT_EQ(status_of("executions", "x-r5"), "submitted");
  std::vector<json> lines;
  for (const std::string& line : lwtest::split_lines(out)) {
    auto parsed = lwtest::parse_log_line(line);
    if (parsed && (*parsed)["fields"]["message"].get<std::string>().starts_with("reconcile case 3: failed")) {
      lines.push_back(*parsed);
    }
  }
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_EQ(lines[0]["fields"]["message"], "reconcile case 3: failed to read execution status");
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["fields"]["execution_id"], "x-r5");
}

LW_INSTANTIATE_BACKENDS(LivenessScan);

}  // namespace
}  // namespace scheduler::services::recovery
