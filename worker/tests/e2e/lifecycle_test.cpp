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

#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only so that a fault fails the test instead of hanging it; never asserted on.
constexpr auto kWaitLimit = std::chrono::seconds(30);

bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < limit) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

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

class Lifecycle : public lwtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    release_conn();
  }

  void TearDown() override {
    // Whatever a failed test left running.
    for (pid_t pid : strays_) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
    DbTest::TearDown();
  }

  lwtest::Process start_server(const fs::path& program, int workers) {
    lwtest::ProcessOptions options = lwtest::real_server_options(url(), temp_.path(), workers);
    // The liveness scan must leave the long turn alone.
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "600";
    lwtest::Process server = lwtest::Process::start(program, std::move(options));
    auto port = lwtest::wait_until_ready(server);
    EXPECT_TRUE(port) << server.stdout_text() << server.stderr_text();
    if (port) port_ = *port;
    for (pid_t pid : started_workers(server.stdout_text())) strays_.push_back(pid);
    return server;
  }

  static void stop_server(lwtest::Process& server) {
    server.signal(SIGTERM);
    auto exit = server.wait();
    EXPECT_TRUE(exit && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "still running") << "\n"
                                              << server.stdout_all();
  }

  json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    lwtest::HttpClient client("127.0.0.1", port_);
    auto r = method == "GET" ? client.get(target) : client.post_json(target, body.dump());
    EXPECT_LT(r.status, 300) << target << ": " << r.body;
    return r.body.empty() ? json() : r.json();
  }

  // Starts an execution of the marker agent and returns the process group
  // its turn reports, once it runs.
  std::optional<pid_t> start_marker_turn() {
    std::string driver;
    for (const auto& d : call("GET", "/api/drivers")) {
      if (d["platform"] == "claude_sdk") driver = d["id"];
    }
    const json agent =
        call("POST", "/api/agents",
             {{"name", "marker"},
              {"driver_id", driver},
              {"config", {{"command", (fs::path(LOOMWRIGHT_WORKER_FIXTURES) / "marker_agent.sh").string()}}}});
    fs::create_directories(work_dir());
    const json created = call("POST", "/api/executions",
                              {{"root_agent_id", agent["id"]},
                               {"agent_ids", {agent["id"]}},
                               {"parts", {{{"text", "go"}}}},
                               {"cwd", work_dir().string()}});
    const std::string events = "/api/executions/" + created["execution"]["id"].get<std::string>() + "/events";
    std::optional<pid_t> group;
    eventually([&] {
      for (const auto& event : call("GET", events)) {
        if (event["event_type"] != "message") continue;
        const json payload = event["payload"].is_string() ? json::parse(event["payload"].get<std::string>())
                                                          : event["payload"];
        const std::string text = payload["parts"][0].value("text", "");
        if (text.starts_with("group ")) group = std::stoi(text.substr(6));
      }
      return group.has_value() && fs::exists(work_dir() / "marker");
    });
    return group;
  }

  fs::path work_dir() const { return temp_.path() / "work"; }

  lwtest::TempDir temp_;
  std::uint16_t port_ = 0;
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

  lwtest::Process next = start_server(bin / "loomwright", 0);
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
