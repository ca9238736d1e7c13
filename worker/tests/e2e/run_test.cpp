// The real server with two real workers, on both backends: an execution whose
// agent is a shell script runs from creation through several turns, a stop, a
// failure and its completion.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

class EndToEnd : public e2e::RealServerTest {
 protected:
  // Only so that a broken build fails instead of hanging; never asserted on.
  EndToEnd() : RealServerTest(std::chrono::seconds(60)) {}

  void SetUp() override {
    RealServerTest::SetUp();
    if (IsSkipped()) return;
    start_server(2);
  }

  bool wait_for_status(const std::string& session, const std::string& status) {
    return eventually([&] { return session_status(session) == status; });
  }

  // The texts of the agent's stored messages in the session, in order.
  std::vector<std::string> agent_lines(const std::string& execution, const std::string& session) {
    std::vector<std::string> lines;
    for (const auto& event : get("/api/executions/" + execution + "/events")) {
      if (event["event_type"] != "message" || event["session_id"] != session) continue;
      json payload = payload_of(event);
      if (payload["role"] != "ROLE_AGENT") continue;
      lines.push_back(payload["parts"][0]["text"]);
    }
    return lines;
  }

  using RealServerTest::start_execution;

  // Starts an execution of the echo agent with `text`.
  std::pair<std::string, std::string> start_execution(const std::string& text) {
    if (agent_id_.empty()) agent_id_ = register_agent("echo", "echo_agent.sh");
    return start_execution(text, agent_id_, {agent_id_});
  }

  std::string agent_id_;
};

TEST_P(EndToEnd, TurnsStopAndCompletionOfAShellAgent) {
  auto [execution, session] = start_execution("first");

  ASSERT_TRUE(wait_for_status(session, "input-required")) << session_status(session);
  EXPECT_THAT(agent_lines(execution, session), ::testing::ElementsAre("echo: first", "session: " + session))
      << get("/api/executions/" + execution + "/events");
  EXPECT_EQ(get("/api/executions/" + execution)["execution"]["status"], "input-required");
  const json first = get("/api/sessions/" + session);
  EXPECT_EQ(first["agent_session_id"].get<std::string>().size(), 36u) << first;

  // A second message runs a second turn of the same session.
  post("/api/sessions/" + session + "/message", {{"parts", {{{"text", "second"}}}}}, 200);
  ASSERT_TRUE(eventually([&] { return agent_lines(execution, session).size() == 4; }));
  ASSERT_TRUE(wait_for_status(session, "input-required"));
  EXPECT_THAT(agent_lines(execution, session),
              ::testing::ElementsAre("echo: first", "session: " + session, "echo: second", "session: " + session));
  EXPECT_EQ(get("/api/sessions/" + session)["agent_session_id"], first["agent_session_id"]);

  // A stop ends a turn that would run for a minute.
  post("/api/sessions/" + session + "/message", {{"parts", {{{"text", "sleep"}}}}}, 200);
  ASSERT_TRUE(eventually([&] { return agent_lines(execution, session).back() == "sleeping"; }));
  post("/api/sessions/" + session + "/stop", json::object(), 200);
  ASSERT_TRUE(wait_for_status(session, "input-required"));
  EXPECT_THAT(agent_lines(execution, session), ::testing::Not(::testing::Contains("woke up")));

  post("/api/executions/" + execution + "/complete", json::object(), 200);
  ASSERT_TRUE(eventually([&] { return get("/api/executions/" + execution)["execution"]["status"] == "completed"; }));
  EXPECT_EQ(session_status(session), "completed");
}

TEST_P(EndToEnd, AFailingCommandFailsTheSessionWithItsStandardError) {
  auto [execution, session] = start_execution("fail now");
  ASSERT_TRUE(wait_for_status(session, "failed")) << session_status(session);
  EXPECT_THAT(agent_lines(execution, session), ::testing::ElementsAre("about to fail"));
  std::optional<json> change;
  for (const auto& event : get("/api/executions/" + execution + "/events")) {
    json payload = payload_of(event);
    if (event["event_type"] == "state_change" && event["session_id"] == session && payload["to"] == "failed") {
      change = payload;
    }
  }
  ASSERT_TRUE(change) << get("/api/executions/" + execution + "/events");
  EXPECT_EQ((*change)["error"], "agent command exited with status 7");
  EXPECT_EQ((*change)["stderr"], "agent error: fail now\n");
}

// A lead agent reaches the scheduler's MCP endpoint with the bearer token its
// worker gave it and delegates; the child runs on the other worker.
TEST_P(EndToEnd, ALeadDelegatesThroughMcpToAnAgentOnTheOtherWorker) {
  const std::string lead = register_agent("lead", "delegating_agent.sh");
  const std::string helper = register_agent("helper", "helper_agent.sh");
  auto [execution, root] = start_execution("helper: count the sheep", lead, {lead, helper});
  const std::string events_target = "/api/executions/" + execution + "/events";

  std::string child;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : get("/api/sessions?execution_id=" + execution)) {
      if (s["id"] != root) child = s["id"];
    }
    // A lead whose turn failed will never delegate.
    return !child.empty() || session_status(root) == "failed";
  }));
  ASSERT_FALSE(child.empty()) << get(events_target);
  const json child_row = get("/api/sessions/" + child);
  EXPECT_EQ(child_row["parent_session_id"], root) << child_row;
  EXPECT_EQ(child_row["agent_id"], helper) << child_row;

  // A failed turn's standard error is in the events.
  ASSERT_EQ(settled(root), "input-required") << get(events_target);
  ASSERT_EQ(settled(child), "input-required") << get(events_target);

  // The lines of the lead's first turn (a second one answers the helper's).
  auto lead_lines = agent_lines(execution, root);
  ASSERT_GE(lead_lines.size(), 2u);
  lead_lines.resize(2);
  ASSERT_THAT(lead_lines, ::testing::ElementsAre("delegated to helper: " + child, ::testing::StartsWith("worker: ")));
  const auto helper_lines = agent_lines(execution, child);
  ASSERT_THAT(helper_lines,
              ::testing::ElementsAre("helper got: count the sheep", ::testing::StartsWith("worker: ")));
  // The lead's worker still holds the lead's session, so another one ran the child.
  EXPECT_NE(lead_lines[1], helper_lines[1]);

  std::vector<json> records;
  for (const auto& event : get(events_target)) {
    if (event["event_type"] == "platform" && payload_of(event)["parts"][0]["data"]["type"] == "delegate") {
      EXPECT_EQ(event["session_id"], root) << event;
      records.push_back(payload_of(event));
    }
  }
  ASSERT_EQ(records.size(), 1u) << get(events_target);
  EXPECT_EQ(records[0]["role"], "ROLE_AGENT");
  EXPECT_EQ(records[0]["parts"],
            json::array({{{"data",
                           {{"agent", "helper"},
                            {"child_session_id", child},
                            {"prompt", "count the sheep"},
                            {"type", "delegate"}}}}}))
      << records[0];
}

LW_INSTANTIATE_BACKENDS(EndToEnd);

}  // namespace
