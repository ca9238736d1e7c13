// One message, one turn: the real server with real workers, on both
// backends, with the fetch held open after its task is taken so that a turn
// ends and another message arrives while a task is on its way to the worker,
// and with sessions that a message reaches while no worker holds them.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_fixture.hpp"
#include "kit/process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Handout : public e2e::RealServerTest {
 protected:
  // Only so that a fault fails the test instead of hanging it; never asserted on.
  Handout() : RealServerTest(std::chrono::seconds(60)) {}

  // The agent's inputs so far, one per turn, in order.
  std::vector<std::string> turns() const {
    std::ifstream in(work_dir() / "turns.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The session's tasks still stored, waiting or handed out.
  std::int64_t stored_tasks(const std::string& session) {
    auto row = conn().fetch_one("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ?", {session});
    EXPECT_TRUE(row.has_value()) << row.error().message;
    return row ? row->i64("n").value_or(-1) : -1;
  }

  // Whether the agent's output in the execution has a line `text`.
  bool agent_said(const std::string& execution, const std::string& text) {
    for (const auto& event : get("/api/executions/" + execution + "/events")) {
      if (event["event_type"] != "message") continue;
      const json payload = payload_of(event);
      if (payload.value("role", "") == "ROLE_AGENT" && payload["parts"][0].value("text", "") == text) return true;
    }
    return false;
  }

  void message(const std::string& session, const std::string& text) {
    post("/api/sessions/" + session + "/message", {{"parts", {{{"text", text}}}}}, 200);
  }
};

// Turn A runs; message B arrives and the worker fetches it; A ends while that
// fetch is held open and message C arrives. The result of A is answered with
// "a task is waiting" and the worker fetches again: it must be handed C, not
// B a second time, and every message reaches the agent once, in order.
TEST_P(Handout, AMessageFetchedWhileATurnEndsReachesTheAgentOnce) {
  server_env_["LOOMWRIGHT_TEST_FETCH_TASK_POST_POP_DELAY_MS"] = "6000";
  start_server(1);
  const std::string agent = register_agent("turn-log", "turn_log_agent.sh");
  const auto [execution, session] = start_execution("hold A", agent, {agent});
  ASSERT_TRUE(eventually([&] { return turns() == std::vector<std::string>{"hold A"}; }))
      << ::testing::PrintToString(turns());

  message(session, "B");
  ASSERT_TRUE(
      server_->wait_for_stdout(lwtest::log_message_is("fetch_task: holding the popped task for the test delay")))
      << "B was never fetched";
  std::ofstream(work_dir() / "release").close();
  message(session, "C");
  // A's turn ended (its last line is stored, and its end follows its lines);
  // B's turn starts only once its fetch has answered, so both happened while
  // the fetch that carries B was still held open.
  ASSERT_TRUE(eventually([&] { return agent_said(execution, "done: hold A"); }));
  ASSERT_EQ(turns(), std::vector<std::string>{"hold A"}) << "A ended too late to meet the fetch in flight";

  // Each reported turn settles its own task; the last to go is C's.
  ASSERT_TRUE(eventually([&] { return turns().size() >= 3 && stored_tasks(session) == 0; }))
      << ::testing::PrintToString(turns());
  EXPECT_EQ(turns(), (std::vector<std::string>{"hold A", "B", "C"}));
}

// A root, and a delegated child, stopped before any worker claimed them and
// then given a message, are claimed with a task the worker can start the
// agent from: the agent runs the message and the session ends its turn.
TEST_P(Handout, AMessageToASessionStoppedBeforeAnyClaimRunsOnTheWorkerThatClaimsIt) {
  start_server(0);
  const std::string lead = register_agent("lead", "delegating_agent.sh");
  const std::string helper = register_agent("helper", "helper_agent.sh");
  auto stop_then_message = [&](const std::string& session) {
    ASSERT_EQ(session_status(session), "submitted");
    post("/api/sessions/" + session + "/stop", json::object(), 200);
    ASSERT_EQ(session_status(session), "input-required");
    message(session, "go on");
    ASSERT_EQ(session_status(session), "submitted");
  };
  auto start_worker = [&] {
    lwtest::ProcessOptions options;
    options.args = {"--scheduler-url", fmt::format("http://127.0.0.1:{}", port_), "--interval", "100ms"};
    return lwtest::Process::start(LOOMWRIGHT_WORKER_BIN, std::move(options));
  };

  // A root: no worker runs yet.
  const auto [root_execution, root] = start_execution("first", helper, {helper});
  stop_then_message(root);
  worker_.emplace(start_worker());
  EXPECT_EQ(settled(root), "input-required") << get("/api/executions/" + root_execution + "/events");
  EXPECT_TRUE(agent_said(root_execution, "helper got: go on"));
  // Its worker lets it go and takes the next lead.
  post("/api/executions/" + root_execution + "/complete", json::object(), 200);

  // A child: the only worker holds its lead.
  const auto [execution, lead_session] = start_execution("helper: count the sheep", lead, {lead, helper});
  std::string child;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : get("/api/sessions?execution_id=" + execution)) {
      if (s["id"] != lead_session) child = s["id"];
    }
    return !child.empty() || session_status(lead_session) == "failed";
  }));
  ASSERT_FALSE(child.empty()) << get("/api/executions/" + execution + "/events");
  stop_then_message(child);
  lwtest::Process second = start_worker();
  const std::string child_status = settled(child);
  second.signal(SIGTERM);
  (void)second.wait();
  EXPECT_EQ(child_status, "input-required") << get("/api/executions/" + execution + "/events")
                                            << second.stderr_all();
  EXPECT_TRUE(agent_said(execution, "helper got: go on"));
}

LW_INSTANTIATE_BACKENDS(Handout);

}  // namespace
