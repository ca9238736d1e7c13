// What becomes of the processes when their parent dies: the real server with
// real workers and a shell agent in the middle of a long turn, killed with
// SIGKILL at chosen points, and a server that finds workers an earlier
// server on its database left running.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_fixture.hpp"
#include "kit/process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fields of /proc/{pid}/stat after the command name (state first);
// nothing when the process is gone. A zombie counts as gone: it has ended,
// and whether anything reaps it is up to its parent.
std::optional<std::vector<std::string>> stat_fields(const std::string& pid) {
  std::ifstream in(fs::path("/proc") / pid / "stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream stream(text.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>()};
  if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields;
}

bool running(pid_t pid) { return stat_fields(std::to_string(pid)).has_value(); }

// The processes of a process group that still run.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(name);
    if (fields && (*fields)[2] == std::to_string(group)) members.push_back(std::stoi(name));
  }
  return members;
}

// The process ids of "Started worker-{n} (PID: {pid})" in a server's log, in order.
std::vector<pid_t> started_workers(const std::string& log) {
  std::vector<pid_t> pids;
  for (const auto& line : lwtest::split_lines(log)) {
    const std::string message = lwtest::log_message(line);
    if (!message.starts_with("Started worker-")) continue;
    const auto at = message.find("(PID: ");
    if (at != std::string::npos) pids.push_back(std::stoi(message.substr(at + 6)));
  }
  return pids;
}

class Lifecycle : public e2e::RealServerTest {
 protected:
  // Only so that a fault fails the test instead of hanging it; never asserted on.
  Lifecycle() : RealServerTest(std::chrono::seconds(30)) {}

  void TearDown() override {
    // Whatever a failed test left running.
    for (pid_t pid : strays_) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
    RealServerTest::TearDown();
  }

  // A server of the test's own; the API calls go to the one started last.
  lwtest::Process start_server(const fs::path& program, int workers,
                               const std::optional<std::string>& db_url = std::nullopt) {
    lwtest::Process server = launch_server(program, workers, 0, db_url);
    for (pid_t pid : started_workers(server.stdout_text())) strays_.push_back(pid);
    return server;
  }

  // Starts an execution of the marker agent and returns the process group
  // its turn reports, once it runs.
  std::optional<pid_t> start_marker_turn() {
    const std::string agent = register_agent("marker", "marker_agent.sh");
    const std::string events = "/api/executions/" + start_execution("go", agent, {agent}).first + "/events";
    std::optional<pid_t> group;
    eventually([&] {
      for (const auto& event : get(events)) {
        if (event["event_type"] != "message") continue;
        const std::string text = payload_of(event)["parts"][0].value("text", "");
        if (text.starts_with("group ")) group = std::stoi(text.substr(6));
      }
      return group.has_value() && fs::exists(work_dir() / "marker");
    });
    return group;
  }

  std::vector<pid_t> strays_;
};

TEST_P(Lifecycle, AnAgentsProcessGroupEndsWithItsKilledWorker) {
  lwtest::Process server = start_server(LOOMWRIGHT_BIN, 1);
  const auto workers = started_workers(server.stdout_text());
  ASSERT_EQ(workers.size(), 1u) << server.stdout_text();
  auto group = start_marker_turn();
  ASSERT_TRUE(group) << server.stdout_text();
  ASSERT_FALSE(group_members(*group).empty());

  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return group_members(*group).empty(); }))
      << "still running in the agent's group: " << ::testing::PrintToString(group_members(*group));
  stop_server(server);
}

TEST_P(Lifecycle, WorkersAndTheirAgentsEndWithAKilledServer) {
  lwtest::Process server = start_server(LOOMWRIGHT_BIN, 2);
  const auto workers = started_workers(server.stdout_text());
  ASSERT_EQ(workers.size(), 2u) << server.stdout_text();
  auto group = start_marker_turn();
  ASSERT_TRUE(group) << server.stdout_text();

  server.signal(SIGKILL);
  ASSERT_TRUE(server.wait().has_value());
  for (pid_t worker : workers) {
    EXPECT_TRUE(eventually([&] { return !running(worker); })) << "worker " << worker << " still runs";
  }
  EXPECT_TRUE(eventually([&] { return group_members(*group).empty(); }))
      << "still running in the agent's group: " << ::testing::PrintToString(group_members(*group));
}

// Processes that left the agent's process group, or its session, end with
// the turn all the same; the timeout's SIGTERM reaches them first.
TEST_P(Lifecycle, WhatATurnStartedEndsWithItWhereverItMoved) {
  lwtest::Process server = start_server(LOOMWRIGHT_BIN, 1);
  const fs::path fixture = fs::path(LOOMWRIGHT_WORKER_FIXTURES) / "escape_agent.sh";
  const struct {
    const char* name;
    const char* kind;
    json config;
    const char* ends_as;
  } cases[] = {
      {"a double fork into a session of its own", "daemon", json::object(), "input-required"},
      {"a child in a group of its own that holds the output", "group", json::object(), "input-required"},
      {"an agent command that is itself setsid and a script, ended by its timeout", "term",
       {{"command", "setsid"}, {"args", {fixture.string()}}, {"timeout", 1}}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = register_agent(c.kind, "escape_agent.sh", c.config);
    auto [execution, session] = start_execution(c.kind, agent, {agent});
    const fs::path file = work_dir() / (std::string("escaped-") + c.kind);
    pid_t escaped = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> escaped);
    })) << session_status(session);
    strays_.push_back(escaped);
    const std::string status = settled(session);
    EXPECT_EQ(status, c.ends_as);
    EXPECT_TRUE(eventually([&] { return !running(escaped); })) << "left running: " << escaped;
    if (std::string(c.kind) == "term") {
      EXPECT_TRUE(fs::exists(work_dir() / "terminated")) << "the timeout's SIGTERM did not reach the agent";
    }
    // The only worker is free for the next case once the session ends (a
    // failed one has ended).
    if (status == "input-required") post("/api/executions/" + execution + "/complete", json::object(), 200);
  }
  stop_server(server);
}

TEST_P(Lifecycle, WhatATurnStartedEndsWithItsKilledWorkerWhereverItMoved) {
  lwtest::Process server = start_server(LOOMWRIGHT_BIN, 1);
  const auto workers = started_workers(server.stdout_text());
  ASSERT_EQ(workers.size(), 1u) << server.stdout_text();
  const std::string agent = register_agent("daemon", "escape_agent.sh");
  auto [execution, session] = start_execution("daemon-stays", agent, {agent});
  pid_t escaped = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(work_dir() / "escaped-daemon-stays");
    return static_cast<bool>(in >> escaped);
  })) << session_status(session);
  strays_.push_back(escaped);
  ASSERT_TRUE(running(escaped));

  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !running(escaped); })) << "left running: " << escaped;
  stop_server(server);
}

// A worker that escapes the parent-death signal stands for one left behind
// some other way (a server that ran without it, say).
TEST_P(Lifecycle, AServerKillsTheWorkersAnEndedServerOnItsDatabaseLeftRunning) {
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(LOOMWRIGHT_BIN, bin / "loomwright");
  {
    std::ofstream stub(bin / "loomwright-worker");
    stub << "#!/bin/sh\nexec setpriv --pdeathsig clear sleep 600\n";
  }
  fs::permissions(bin / "loomwright-worker", fs::perms::owner_all);

  lwtest::Process first = start_server(bin / "loomwright", 2);
  const auto workers = started_workers(first.stdout_text());
  ASSERT_EQ(workers.size(), 2u) << first.stdout_text();

  // A second server on the database while the first runs: those workers are
  // the first one's.
  {
    lwtest::Process beside = start_server(bin / "loomwright", 0);
    stop_server(beside);
    for (pid_t worker : workers) EXPECT_TRUE(running(worker)) << worker;
  }

  // Killed only once the stubs have shed the signal.
  for (pid_t worker : workers) {
    ASSERT_TRUE(eventually([&] {
      std::ifstream comm(fs::path("/proc") / std::to_string(worker) / "comm");
      std::string name;
      comm >> name;
      return name == "sleep";
    }));
  }
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait().has_value());
  for (pid_t worker : workers) ASSERT_TRUE(running(worker)) << "the stub did not outlive its server";

  // On another spelling of the same database.
  std::string respelled = url();
  if (backend() == scheduler::db::DbBackend::Sqlite) {
    respelled.replace(0, std::string("sqlite://").size(), "sqlite:");
  } else {
    respelled.replace(0, respelled.find("://"), "postgresql");
    if (auto at = respelled.find("@127.0.0.1:"); at != std::string::npos) respelled.replace(at, 11, "@localhost:");
  }
  ASSERT_NE(respelled, url());
  lwtest::Process next = start_server(bin / "loomwright", 0, respelled);
  for (pid_t worker : workers) {
    EXPECT_TRUE(eventually([&] { return !running(worker); })) << "worker " << worker << " still runs";
  }
  stop_server(next);
  const std::string log = next.stdout_all();
  for (pid_t worker : workers) {
    EXPECT_THAT(log, ::testing::HasSubstr("Killed worker left running by an earlier server (PID " +
                                          std::to_string(worker) + ")"));
  }
}

LW_INSTANTIATE_BACKENDS(Lifecycle);

}  // namespace
