// The real server started over a database that a previous run left behind
// (stopped, or killed in the middle of a scripted worker's turn), on both
// backends: what the first liveness scan after the start makes of the
// sessions whose workers are gone.

#include <csignal>
#include <cstdint>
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

  // The session last moved long ago, for any liveness scan.
  void make_stale(std::string_view id) {
    for (const char* column : {"last_progress_at", "updated_at"}) {
      lwtest::run::set_ts(conn(), "sessions", id, column, "2001-01-01 00:00:00");
    }
    release_conn();
  }

  // The real server, without workers, whose first liveness scan finds every
  // session stale that has not moved since it started.
  lwtest::Process start_scanning_server() {
    lwtest::ProcessOptions options = lwtest::real_server_options(url(), dir_.path(), 0);
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "0";
    return lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options));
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
  make_stale("root");

  lwtest::Process server = start_scanning_server();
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
  make_stale("s1");

  lwtest::Process server = start_scanning_server();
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

// A worker resends a stop acknowledgement whose answer it lost, after the
// next turn has started: the server took that acknowledgement already, so it
// settles nothing, and when the server is killed the session's resubmission
// after the restart carries the message of the turn that was running.
TEST_P(RestartRecovery, AResentStopAcknowledgementLeavesTheRunningTurnToTheResubmission) {
  lwtest::run::insert_agent(conn());  // a resumable agent type
  lwtest::run::insert_execution(conn(), "e1", "submitted");
  lwtest::run::insert_session(conn(), {.id = "s1", .execution_id = "e1"});
  lwtest::run::exec(conn(), "UPDATE sessions SET cwd = ? WHERE id = 's1'", {dir_.path().string()});
  const json first{{"message", {{"parts", {{{"text", "first"}}}}, {"role", "ROLE_USER"}}}};
  lwtest::run::exec(conn(), "INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES ('e1', 's1', ?)",
                    {first.dump()});
  release_conn();

  lwtest::Process server = lwtest::Process::start(LOOMWRIGHT_BIN, lwtest::real_server_options(url(), dir_.path(), 0));
  auto port = lwtest::wait_until_ready(server);
  ASSERT_TRUE(port) << server.stdout_text();
  lwtest::HttpClient worker("127.0.0.1", *port);
  lwtest::HttpClient operator_client("127.0.0.1", *port);
  auto sync = [&](json request) {
    request["workerId"] = "w1";
    auto r = worker.post_json("/api/worker/sync", request.dump());
    EXPECT_EQ(r.status, 200) << request << ": " << r.body;
    return r.body.empty() ? json() : json::parse(r.body);
  };
  // Every sync of the worker's own comes between turns: it holds no task.
  auto held = [](std::string_view status) {
    return json{{"sessionId", "s1"}, {"status", status}, {"taskIds", json::array()}};
  };
  auto operator_post = [&](const std::string& target, std::string_view body) {
    auto r = operator_client.post_json(target, std::string(body));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  };

  const json claimed = sync(json::object());
  ASSERT_EQ(claimed["type"], "session_assigned") << claimed;
  const std::int64_t first_id = claimed["task"]["taskId"];
  sync({{"sessionResult", {{"sessionId", "s1"}, {"agentSessionId", "agent-s1"}, {"taskIds", {first_id}}}},
        {"sessionState", held("waiting_for_event")}});

  // Stopped while idle; the worker is told and acknowledges.
  operator_post("/api/sessions/s1/stop", "{}");
  ASSERT_EQ(sync({{"sessionState", held("waiting_for_event")}}),
            json({{"type", "command"}, {"command", "stop_turn"}}));
  const json acknowledgement{
      {"sessionResult",
       {{"sessionId", "s1"}, {"errorKind", "stopped_by_user"}, {"error", "stopped"}, {"taskIds", json::array()}}},
      {"sessionState", held("waiting_for_event")}};
  sync(acknowledgement);

  // Message B is fetched and its turn starts; then the acknowledgement again.
  operator_post("/api/sessions/s1/message", R"({"parts":[{"text":"B"}]})");
  const json fetched = sync({{"sessionState", held("fetch_task")}});
  ASSERT_EQ(fetched["type"], "prompt_delivery") << fetched;
  sync(acknowledgement);

  server.signal(SIGKILL);
  ASSERT_TRUE(server.wait());
  make_stale("s1");

  lwtest::Process restarted = start_scanning_server();
  port = lwtest::wait_until_ready(restarted);
  ASSERT_TRUE(port) << restarted.stdout_text();
  ASSERT_TRUE(restarted.wait_for_stdout(lwtest::log_message_starts_with("session recovered and resubmitted")))
      << restarted.stdout_all();
  lwtest::HttpClient next("127.0.0.1", *port);
  auto resumed = next.post_json("/api/worker/sync", R"({"workerId":"w2"})");
  ASSERT_EQ(resumed.status, 200);
  const json assigned = json::parse(resumed.body);
  ASSERT_EQ(assigned["type"], "session_assigned") << assigned;
  EXPECT_EQ(assigned["task"]["taskPayload"]["message"]["parts"],
            json::array({{{"text", "[recovery] Session resumed."}}, {{"text", "B"}}}))
      << assigned;
  EXPECT_EQ(assigned["task"]["taskPayload"]["resumeSessionId"], "agent-s1");

  restarted.signal(SIGTERM);
  auto exit = restarted.wait();
  EXPECT_TRUE(exit && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "still running");
}

LW_INSTANTIATE_BACKENDS(RestartRecovery);

}  // namespace
