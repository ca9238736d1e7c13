// A stop asked of a running turn outlives the server: the real program,
// killed with SIGKILL after answering the stop and started again on the same
// database, still tells the session's worker to stop, on both backends. The
// test itself plays the worker over HTTP, so no real worker races it.

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StopAcrossRestart : public lwtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    release_conn();
    fs::create_directories(temp_.path() / "work");
  }

  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait();
      if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_->stdout_all();
    }
    DbTest::TearDown();
  }

  void start() {
    lwtest::ProcessOptions options = lwtest::real_server_options(url(), temp_.path(), 0);
    // The liveness scan must leave the session to the test.
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "600";
    server_.emplace(lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options)));
    auto port = lwtest::wait_until_ready(*server_);
    ASSERT_TRUE(port) << server_->stdout_text();
    client_.emplace("127.0.0.1", *port);
  }

  void kill_and_restart() {
    client_.reset();
    server_->signal(SIGKILL);
    server_->wait();
    server_.reset();
    start();
  }

  json post(const std::string& target, const json& body) {
    auto r = client_->post_json(target, body.dump());
    EXPECT_TRUE(r.status == 200 || r.status == 201) << target << ": " << r.status << " " << r.body;
    return r.body.empty() ? json() : r.json();
  }

  json fetch(const std::string& session) {
    return post("/api/worker/sync", {{"sessionState", {{"sessionId", session}, {"status", "fetch_task"}}}});
  }

  lwtest::TempDir temp_;
  std::optional<lwtest::Process> server_;
  std::optional<lwtest::HttpClient> client_;
};

TEST_P(StopAcrossRestart, AStopAnsweredBeforeAKillIsStillAskedAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string driver;
  for (const auto& d : client_->get("/api/drivers").json()) {
    if (d["platform"] == "claude_sdk") driver = d["id"];
  }
  const std::string agent =
      post("/api/agents", {{"name", "echo"}, {"driver_id", driver}, {"config", {{"command", "/bin/cat"}}}})["id"];
  const json created = post("/api/executions", {{"root_agent_id", agent},
                                                {"agent_ids", {agent}},
                                                {"parts", {{{"text", "go"}}}},
                                                {"cwd", (temp_.path() / "work").string()}});
  const std::string session = created["session_id"];
  ASSERT_EQ(post("/api/worker/sync", json::object())["type"], "session_assigned");
  ASSERT_EQ(post("/api/sessions/" + session + "/stop", json::object())["stopped"], true);

  ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  EXPECT_EQ(fetch(session), json({{"type", "command"}, {"command", "stop_turn"}}));

  // Once the worker has stopped the turn, the stop is over, also for a later start.
  post("/api/worker/sync", {{"sessionResult", {{"sessionId", session}, {"errorKind", "stopped_by_user"}}},
                            {"sessionState", {{"sessionId", session}, {"status", "waiting_for_event"}}}});
  EXPECT_EQ(client_->get("/api/sessions/" + session).json()["status"], "input-required");
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  EXPECT_EQ(fetch(session), json({{"type", "no_action"}}));
}

LW_INSTANTIATE_BACKENDS(StopAcrossRestart);

}  // namespace
