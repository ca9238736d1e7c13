// One message, one turn: the real server with one real worker, on both
// backends, with the fetch held open after its task is taken so that a turn
// ends and another message arrives while a task is on its way to the worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

LW_INSTANTIATE_BACKENDS(Handout);

}  // namespace
