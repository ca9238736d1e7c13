// The agent's output on its way from a real worker to the real server, on
// both backends: a lead hears when its child's turn ends, awkward lines are
// stored whole, a long turn's output does not pile up in the worker, and
// output printed while the server is away is stored in the order printed.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkerOutput : public e2e::RealServerTest {
 protected:
  // Only so that a broken build fails instead of hanging; never asserted on.
  // A turn of 100 MB takes half a minute to a minute to store on a quiet
  // machine and more than two beside the other tests of a loaded one.
  WorkerOutput() : RealServerTest(std::chrono::seconds(600)) {}

  // The texts of the agent's stored messages of the session in stored order,
  // read from the database (a long turn's events are too many for one answer).
  std::vector<std::string> stored_lines(const std::string& session) {
    std::vector<std::string> lines;
    auto rows = conn().fetch_all(
        "SELECT payload FROM events WHERE session_id = ? AND event_type = 'message' ORDER BY id", {session});
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    if (rows) {
      for (const auto& row : *rows) {
        json payload = json::parse(*row.text("payload"));
        if (payload.value("role", "") == "ROLE_AGENT") lines.push_back(payload["parts"][0]["text"]);
      }
    }
    release_conn();
    return lines;
  }
};

// A lead delegates; its child prints three lines and waits for input. The
// lead is told with the child's last line and runs its next turn on it.
TEST_P(WorkerOutput, ALeadHearsItsChildsLastLineAndRunsItsNextTurn) {
  start_server(2);
  const std::string lead = register_agent("lead", "delegating_agent.sh");
  const std::string child_agent = register_agent("child", "child_agent.sh");
  auto [execution, root] = start_execution("child: count the sheep", lead, {lead, child_agent});
  const std::string events_target = "/api/executions/" + execution + "/events";

  std::vector<std::string> lead_lines;
  ASSERT_TRUE(eventually([&] {
    lead_lines = stored_lines(root);
    return lead_lines.size() >= 3 || session_status(root) == "failed";
  })) << get(events_target);
  ASSERT_EQ(settled(root), "input-required") << get(events_target);
  std::string child;
  for (const auto& s : get("/api/sessions?execution_id=" + execution)) {
    if (s["id"] != root) child = s["id"];
  }
  EXPECT_THAT(stored_lines(child),
              ::testing::ElementsAre("child got: count the sheep", "counting", "child done: 42 sheep"));
  EXPECT_EQ(settled(child), "input-required");
  EXPECT_THAT(stored_lines(root), ::testing::ElementsAre(::testing::StartsWith("delegated to child: "),
                                                         ::testing::StartsWith("worker: "),
                                                         "lead heard: child done: 42 sheep"));

  std::vector<json> notices;
  for (const auto& event : get(events_target)) {
    if (event["event_type"] != "platform") continue;
    json payload = payload_of(event);
    if (payload["parts"][0]["data"]["type"] == "turn_complete") {
      EXPECT_EQ(event["session_id"], root) << event;
      notices.push_back(payload["parts"][0]["data"]);
    }
  }
  ASSERT_EQ(notices.size(), 1u) << get(events_target);
  EXPECT_EQ(notices[0]["child_session_id"], child);
  EXPECT_EQ(notices[0]["message"], "child done: 42 sheep");
}

// Lines the server would refuse as they were printed are stored whole, as
// text, in as many messages as they need; the turn's end reaches the server.
TEST_P(WorkerOutput, AwkwardLinesAreStoredWholeAndTheTurnEnds) {
  std::string nested;
  for (int i = 0; i < 130; ++i) nested += "{\"a\":";
  nested += "1";
  nested += std::string(130, '}');
  std::string escapes;
  while (escapes.size() + 5 <= 1'000'000) escapes += "\x1b[31m";
  std::string controls;
  for (int i = 0; i < 400'000; ++i) {
    char c = static_cast<char>(i % 32);
    controls.push_back(c == '\n' ? '\v' : c);
  }
  struct Case {
    std::string name;
    std::string turn;
    std::string printed;
  };
  std::vector<Case> cases = {
      {"a JSON object nested 130 levels in jsonl output", "nested 130", nested},
      {"a megabyte of colour escapes", "escapes 1000000", escapes},
      {"400,000 control bytes", "controls 400000", controls},
  };
  // A line longer than a mebibyte is read in pieces; a character at the cut
  // stays whole, whether it ends at the limit or crosses it.
  const char* const characters[] = {"#", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (int width = 1; width <= 4; ++width) {
    for (int before = 1; before <= width; ++before) {
      cases.push_back({fmt::format("a {}-byte character with {} of its bytes before the mebibyte", width, before),
                       fmt::format("boundary {} {}", width, before),
                       std::string((1 << 20) - before, 'a') + characters[width - 1]});
    }
  }

  start_server(2);
  const std::string agent = register_agent("printer", "output_agent.sh", {{"output", "jsonl"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [execution, session] = start_execution(c.turn, agent, {agent});
    ASSERT_EQ(settled(session), "input-required");
    const auto lines = stored_lines(session);
    std::string stored;
    for (const auto& line : lines) stored += line;
    EXPECT_EQ(stored.size(), c.printed.size());
    EXPECT_TRUE(stored == c.printed) << lines.size() << " messages, ending "
                                     << stored.substr(stored.size() - std::min<std::size_t>(stored.size(), 8));
    // A worker keeps the session it ran until the session ends.
    post("/api/executions/" + execution + "/complete", nlohmann::json::object(), 200);
  }
}

// A turn of about 100 MB of output: the worker keeps only what it has not yet
// delivered, and every line is stored in order.
TEST_P(WorkerOutput, ALongTurnsOutputDoesNotPileUpInTheWorker) {
  constexpr int kLines = 12000;  // of 8 KiB
  start_server(1);
  const std::string agent = register_agent("printer", "output_agent.sh");
  auto [execution, session] = start_execution(fmt::format("lines {}", kLines), agent, {agent});
  ASSERT_EQ(settled(session), "input-required");
  const auto lines = stored_lines(session);
  ASSERT_EQ(lines.size(), kLines + 1u);
  ASSERT_THAT(lines[0], ::testing::StartsWith("worker: "));
  for (int i = 1; i <= kLines; ++i) {
    ASSERT_EQ(lines[i].substr(0, 11), fmt::format("line {:06d}", i)) << "line " << i;
    ASSERT_EQ(lines[i].size(), 8192u) << "line " << i;
  }
  // The worker's peak resident memory, as the kernel counted it.
  std::ifstream status("/proc/" + lines[0].substr(8) + "/status");
  std::string field;
  std::optional<long> peak_kib;
  while (status >> field) {
    if (field == "VmHWM:") {
      long value = 0;
      status >> value;
      peak_kib = value;
    }
  }
  ASSERT_TRUE(peak_kib) << "no worker process " << lines[0];
  EXPECT_LT(*peak_kib, 64 * 1024) << "KiB at the worker's peak, after " << kLines * 8 << " KiB of output";
}

// The server goes away while the agent prints and comes back on the same
// port; the lines the worker could not deliver meanwhile keep their place.
TEST_P(WorkerOutput, OutputPrintedWhileTheServerIsAwayIsStoredInOrder) {
  start_server(0);
  const std::uint16_t port = port_;
  lwtest::ProcessOptions options;
  options.args = {"--scheduler-url", fmt::format("http://127.0.0.1:{}", port), "--interval", "100ms"};
  worker_.emplace(lwtest::Process::start(LOOMWRIGHT_WORKER_BIN, std::move(options)));

  const fs::path go = temp_.path() / "go";
  const std::string agent = register_agent("printer", "output_agent.sh");
  auto [execution, session] = start_execution("pause 200 " + go.string(), agent, {agent});
  ASSERT_TRUE(eventually([&] { return stored_lines(session).size() == 66; }));

  stop_server();
  std::ofstream(go).put('\n');
  // Long enough away that a post gives up its tries, by the worker's own
  // account: its sync has failed for three and a half seconds.
  ASSERT_TRUE(worker_->wait_for_stderr(
      [](std::string_view line) { return line.find("retrying in 4000ms") != std::string::npos; },
      std::chrono::seconds(60)))
      << worker_->stderr_text();
  start_server(0, port);
  ASSERT_EQ(port_, port);

  ASSERT_EQ(settled(session), "input-required");
  std::vector<std::string> expected;
  for (int i = 1; i <= 200; ++i) expected.push_back(fmt::format("line {}", i));
  EXPECT_EQ(stored_lines(session), expected);
}

LW_INSTANTIATE_BACKENDS(WorkerOutput);

}  // namespace
