// The real server started over a database that a previous run left behind,
// on both backends: what the first liveness scan after the start makes of
// the sessions whose workers are gone.

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"

namespace {

using nlohmann::json;
using scheduler::db::Conn;

class RestartRecovery : public lwtest::DbTest {
 protected:
  std::vector<json> payloads(std::string_view sql, std::string_view id) {
    std::vector<json> out;
    auto rows = conn().fetch_all(sql, {id});
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    if (rows) {
      for (const auto& row : *rows) out.push_back(json::parse(row.text("payload").value()));
    }
    return out;
  }
  std::string status(std::string_view table, std::string_view id) {
    auto row = conn().fetch_one("SELECT status FROM " + std::string(table) + " WHERE id = ?", {id});
    EXPECT_TRUE(row.has_value()) << row.error().message;
    return row ? row->text("status").value() : std::string();
  }

  lwtest::TempDir dir_;
};

// A root session of a resumable agent whose worker died before it reported
// the agent's session id has nothing to resume. With no open children and no
// queued work it waits for the user, as an idle root does.
TEST_P(RestartRecovery, AStaleRootWithNothingToResumeWaitsForInput) {
  lwtest::run::insert_agent(conn());  // a resumable agent type
  lwtest::run::insert_execution(conn(), "e1", "working");
  lwtest::run::insert_session(conn(), {.id = "root", .execution_id = "e1", .status = "working"});
  lwtest::run::insert_session(
      conn(), {.id = "done", .execution_id = "e1", .parent_session_id = "root", .status = "completed"});
  for (const char* column : {"last_progress_at", "updated_at"}) {
    lwtest::run::set_ts(conn(), "sessions", "root", column, "2001-01-01 00:00:00");
  }
  release_conn();

  lwtest::ProcessOptions options = lwtest::real_server_options(url(), dir_.path(), 0);
  options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "0";
  lwtest::Process server = lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options));
  ASSERT_TRUE(lwtest::wait_until_ready(server)) << server.stdout_text();
  // The first scan either waits the root for input or fails it.
  const std::string waited = "reconcile case 2: idle root with stale progress: working \u2192 input-required";
  auto line = server.wait_for_stdout([&](std::string_view l) {
    const std::string message = lwtest::log_message(l);
    return message == waited || message == "permanently failing non-resumable stale session";
  });
  server.signal(SIGTERM);
  auto exit = server.wait();
  EXPECT_TRUE(exit && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "still running");
  ASSERT_TRUE(line) << server.stdout_all();
  EXPECT_EQ(lwtest::log_message(*line), waited);
  const auto parsed = lwtest::parse_log_line(*line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["level"], "WARN");
  EXPECT_EQ((*parsed)["fields"]["execution_id"], "e1");

  EXPECT_EQ(status("sessions", "root"), "input-required");
  EXPECT_EQ(status("executions", "e1"), "input-required");
  EXPECT_EQ(payloads("SELECT payload FROM events WHERE session_id = ? AND event_type = 'state_change' ORDER BY id",
                     "root"),
            std::vector<json>(
                {{{"from", "working"}, {"reason", "idle_root"}, {"reconciled", true}, {"to", "input-required"}}}));
  EXPECT_EQ(payloads("SELECT payload FROM events WHERE execution_id = ? AND session_id IS NULL ORDER BY id", "e1"),
            std::vector<json>({{{"from", "working"}, {"reconciled", true}, {"to", "input-required"}}}));
}

// A stop asked of a turn whose worker died with the last server outlives the
// restart until the session is resubmitted, and no longer: the worker that
// claims the resubmitted session is not told to stop its first turn.
TEST_P(RestartRecovery, AStopOfADeadWorkersTurnEndsWithItsResubmission) {
  lwtest::run::insert_agent(conn());  // a resumable agent type
  lwtest::run::insert_execution(conn(), "e1", "working");
  lwtest::run::insert_session(conn(), {.id = "s1", .execution_id = "e1", .status = "working"});
  lwtest::run::exec(conn(),
                    "UPDATE sessions SET agent_session_id = 'agent-s1', cwd = ?, stop_requested_at = "
                    "CURRENT_TIMESTAMP WHERE id = 's1'",
                    {dir_.path().string()});
  for (const char* column : {"last_progress_at", "updated_at"}) {
    lwtest::run::set_ts(conn(), "sessions", "s1", column, "2001-01-01 00:00:00");
  }
  release_conn();

  lwtest::ProcessOptions options = lwtest::real_server_options(url(), dir_.path(), 0);
  options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "0";
  lwtest::Process server = lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options));
  auto port = lwtest::wait_until_ready(server);
  ASSERT_TRUE(port) << server.stdout_text();
  ASSERT_TRUE(server.wait_for_stdout(lwtest::log_message_starts_with("session recovered and resubmitted")))
      << server.stdout_all();

  lwtest::HttpClient worker("127.0.0.1", *port);
  auto claimed = worker.post_json("/api/worker/sync", "{}");
  ASSERT_EQ(claimed.status, 200);
  EXPECT_EQ(json::parse(claimed.body)["type"], "session_assigned") << claimed.body;
  lwtest::HttpClient operator_client("127.0.0.1", *port);
  auto posted = operator_client.post_json("/api/sessions/s1/message", R"({"parts":[{"text":"next"}]})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto running = worker.post_json("/api/worker/sync", R"({"sessionState":{"sessionId":"s1","status":"running"}})");
  ASSERT_EQ(running.status, 200);
  EXPECT_EQ(json::parse(running.body), json({{"type", "task_available"}, {"sessionId", "s1"}}));

  server.signal(SIGTERM);
  auto exit = server.wait();
  EXPECT_TRUE(exit && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "still running");
}

LW_INSTANTIATE_BACKENDS(RestartRecovery);

}  // namespace
