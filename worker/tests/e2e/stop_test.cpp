// Ending a turn whose agent floods its output, with the real server and a
// real worker on both backends: a stop, a timeout and a cancel during a stop
// act at once instead of after the worker has delivered everything the agent
// printed, and nothing more is posted for a session that was cancelled. The
// delays are printed for a reader; the limits asserted only tell a worker
// that acts at once from one that takes minutes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Far below the minutes that the worker took to deliver a flood's backlog
// before a stopped turn's result, far above what it needs now.
constexpr auto kPrompt = std::chrono::seconds(20);

// Running, not merely a zombie that nobody has reaped yet.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class HeavyOutput : public e2e::RealServerTest {
 protected:
  // Only so that a fault fails the test instead of hanging it.
  HeavyOutput() : RealServerTest(std::chrono::seconds(60)) {}

  void TearDown() override {
    if (agent_ > 0 && running(agent_)) ::kill(agent_, SIGKILL);
    RealServerTest::TearDown();
  }

  std::int64_t stored_messages(const std::string& session) {
    auto rows = conn().fetch_all(
        "SELECT COUNT(*) AS n FROM events WHERE session_id = ? AND event_type = 'message'", {session});
    std::int64_t count = -1;
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    if (rows && !rows->empty()) count = (*rows)[0].i64("n").value_or(-1);
    release_conn();
    return count;
  }

  // Starts a turn of the flooding agent (its configuration extended by
  // `extra`) and returns once its lines are being stored (by then the worker
  // holds as many as it will).
  std::pair<std::string, std::string> start_flood(const json& extra = json::object()) {
    const std::string agent = register_agent("flood", "flood_agent.sh", extra);
    const fs::path pidfile = temp_.path() / "flood.pid";
    auto started = start_execution(pidfile.string(), agent, {agent});
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(pidfile);
      return static_cast<bool>(in >> agent_) && stored_messages(started.second) > 100;
    })) << session_status(started.second);
    return started;
  }

  // Waits until the agent has gone; when it went.
  Clock::time_point agent_end() {
    EXPECT_TRUE(eventually([&] { return !running(agent_); })) << "the agent still runs";
    return Clock::now();
  }

  // Waits until the session has left "working"; its status then.
  std::string left_working(const std::string& session) {
    std::string status;
    lwtest::eventually(
        [&] {
          status = session_status(session);
          return status != "working";
        },
        kPrompt, std::chrono::milliseconds(50));
    return status;
  }

  static void report(const std::string& text) {
    std::cout << "[ measured ] " << text << std::endl;
  }

  pid_t agent_ = 0;
};

TEST_P(HeavyOutput, AStopEndsTheTurnAtOnce) {
  start_server(1);
  auto [execution, session] = start_flood();
  // How fast the worker delivers a flood, one line per post.
  const auto from = Clock::now();
  const std::int64_t first = stored_messages(session);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report(fmt::format("flood delivered at {:.0f} lines/s",
                     static_cast<double>(stored_messages(session) - first) / seconds(Clock::now() - from)));
  const auto stopped = Clock::now();
  post("/api/sessions/" + session + "/stop", json::object(), 200);
  const auto gone = agent_end();
  EXPECT_EQ(left_working(session), "input-required") << "still working " << seconds(Clock::now() - gone)
                                                     << " s after the agent ended";
  const auto settled = Clock::now();
  report(fmt::format("stop: agent gone {:.2f} s after the stop, session input-required {:.2f} s after that",
                     seconds(gone - stopped), seconds(settled - gone)));
}

TEST_P(HeavyOutput, ATimeoutFailsTheTurnAtOnce) {
  start_server(1);
  auto [execution, session] = start_flood({{"timeout", 3}});
  const auto gone = agent_end();
  EXPECT_EQ(left_working(session), "failed") << "still working " << seconds(Clock::now() - gone)
                                             << " s after the agent ended";
  const auto settled = Clock::now();
  report(fmt::format("timeout: session failed {:.2f} s after the agent ended", seconds(settled - gone)));
  auto rows = conn().fetch_all(
      "SELECT payload FROM events WHERE session_id = ? AND event_type = 'state_change' ORDER BY id", {session});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_FALSE(rows->empty());
  const json change = json::parse(*rows->back().text("payload"));
  release_conn();
  EXPECT_EQ(change["to"], "failed") << change;
  EXPECT_EQ(change["error"], "agent command timed out after 3s and was ended") << change;
}

// The cancel comes while the stopped turn winds down: it is heard, the
// cancelled session gets no more of the flood, and the worker takes new work.
TEST_P(HeavyOutput, ACancelDuringAStopIsHeard) {
  start_server(1);
  auto [execution, session] = start_flood();
  const auto stopped = Clock::now();
  post("/api/sessions/" + session + "/stop", json::object(), 200);
  const auto gone = agent_end();
  post("/api/sessions/" + session + "/cancel", json::object(), 200);
  const auto cancelled = Clock::now();
  const std::int64_t at_cancel = stored_messages(session);
  EXPECT_EQ(session_status(session), "canceled");

  // The only worker is free again once it has let the session go.
  const std::string echo = register_agent("echo", "echo_agent.sh");
  auto [next_execution, next] = start_execution("next", echo, {echo});
  EXPECT_TRUE(lwtest::eventually([&] { return session_status(next) == "input-required"; }, kPrompt,
                                 std::chrono::milliseconds(50)))
      << "the worker took no new work; status " << session_status(next);
  const auto free_again = Clock::now();
  const std::int64_t after = stored_messages(session);
  // What was still on its way when the cancel came: a backlog of a few
  // hundred lines at most, where the flood itself ran to tens of thousands.
  EXPECT_LT(after - at_cancel, 1000) << at_cancel << " stored at the cancel, " << after << " after it";
  report(fmt::format("stop then cancel: agent gone {:.2f} s after the stop, cancel {:.2f} s after that; "
                     "new work done {:.2f} s after the cancel; {} lines stored after the cancel",
                     seconds(gone - stopped), seconds(cancelled - gone), seconds(free_again - cancelled),
                     after - at_cancel));
}

LW_INSTANTIATE_BACKENDS(HeavyOutput);

}  // namespace
