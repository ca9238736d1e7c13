#pragma once

// The set-up the end-to-end tests share: the real server with workers of its
// own on a scratch database of each backend, shell-script agents registered
// through its API, and executions started on them.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait.hpp"

namespace e2e {

class RealServerTest : public lwtest::DbTest {
 protected:
  // `wait_limit`: how long eventually() polls before it gives up.
  explicit RealServerTest(std::chrono::seconds wait_limit) : wait_limit_(wait_limit) {}

  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    release_conn();
  }

  void TearDown() override {
    client_.reset();
    stop_server();
    if (worker_) {
      worker_->signal(SIGTERM);
      (void)worker_->wait();
      if (HasFailure()) ADD_FAILURE() << "worker output:\n" << worker_->stderr_all();
    }
    DbTest::TearDown();
  }

  // Starts `program` as the server with `workers` workers of its own, on
  // `port` (0: any), and waits until it is ready; the API calls below then go
  // to it. `db_url`: another spelling of the test's database.
  lwtest::Process launch_server(const std::filesystem::path& program, int workers, std::uint16_t port = 0,
                                const std::optional<std::string>& db_url = std::nullopt) {
    lwtest::ProcessOptions options = lwtest::real_server_options(db_url.value_or(url()), temp_.path(), workers);
    if (port != 0) options.args[1] = std::to_string(port);
    // The liveness scan must leave the long turns of these tests alone.
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "600";
    for (const auto& [name, value] : server_env_) options.env[name] = value;
    lwtest::Process server = lwtest::Process::start(program, std::move(options));
    auto ready = lwtest::wait_until_ready(server);
    EXPECT_TRUE(ready) << server.stdout_text() << server.stderr_text();
    client_.reset();
    port_ = ready.value_or(0);
    if (ready) client_.emplace("127.0.0.1", port_);
    return server;
  }

  // The real server, held by the fixture and stopped after the test.
  void start_server(int workers, std::uint16_t port = 0) {
    server_.emplace(launch_server(LOOMWRIGHT_BIN, workers, port));
    ASSERT_TRUE(client_.has_value());
  }

  void stop_server() {
    if (!server_) return;
    stop_server(*server_);
    server_.reset();
  }

  // Stops `server` with SIGTERM; it must exit with 0.
  static void stop_server(lwtest::Process& server) {
    server.signal(SIGTERM);
    auto exit = server.wait();
    EXPECT_TRUE(exit && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "still running");
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server.stdout_all();
  }

  nlohmann::json post(const std::string& target, const nlohmann::json& body, int expected = 201) {
    auto r = client_->post_json(target, body.dump());
    EXPECT_EQ(r.status, expected) << target << ": " << r.body;
    return r.body.empty() ? nlohmann::json() : r.json();
  }

  nlohmann::json get(const std::string& target) {
    auto r = client_->get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.json();
  }

  // Polls until `done` holds (the workers run on their own schedule); says
  // whether it held. The limit only keeps a fault from hanging a test.
  bool eventually(const std::function<bool()>& done) const {
    return lwtest::eventually(done, wait_limit_, std::chrono::milliseconds(50));
  }

  std::string session_status(const std::string& session) { return get("/api/sessions/" + session)["status"]; }

  // Waits until the session waits for input or failed (a failed turn ends
  // the wait at once); returns which.
  std::string settled(const std::string& session) {
    std::string status;
    eventually([&] {
      status = session_status(session);
      return status == "input-required" || status == "failed";
    });
    return status;
  }

  static nlohmann::json payload_of(const nlohmann::json& event) {
    return event["payload"].is_string() ? nlohmann::json::parse(event["payload"].get<std::string>())
                                        : event["payload"];
  }

  // Registers an agent that runs the shell fixture `script`, its config
  // extended by `extra`; returns its id.
  std::string register_agent(const std::string& name, const std::string& script,
                             const nlohmann::json& extra = nlohmann::json::object()) {
    // Every platform comes with its driver.
    std::string driver;
    for (const auto& d : get("/api/drivers")) {
      if (d["platform"] == "claude_sdk") driver = d["id"];
    }
    nlohmann::json config = {{"command", std::filesystem::path(LOOMWRIGHT_WORKER_FIXTURES) / script}};
    config.update(extra);
    nlohmann::json agent = post("/api/agents", {{"name", name}, {"driver_id", driver}, {"config", config}});
    return agent["id"];
  }

  // Starts an execution of `root` over the agent pool `pool` with `text`, in
  // work_dir(); returns {execution id, root session id}.
  std::pair<std::string, std::string> start_execution(const std::string& text, const std::string& root,
                                                      const std::vector<std::string>& pool) {
    std::filesystem::create_directories(work_dir());
    nlohmann::json created = post("/api/executions", {{"root_agent_id", root},
                                                      {"agent_ids", pool},
                                                      {"parts", {{{"text", text}}}},
                                                      {"cwd", work_dir().string()}});
    return {created["execution"]["id"], created["session_id"]};
  }

  std::filesystem::path work_dir() const { return temp_.path() / "work"; }

  lwtest::TempDir temp_;
  // More environment for the servers started from now on.
  std::map<std::string, std::string> server_env_;
  std::optional<lwtest::Process> server_;
  std::optional<lwtest::Process> worker_;  // one started by the test itself
  std::uint16_t port_ = 0;
  std::optional<lwtest::HttpClient> client_;

 private:
  std::chrono::seconds wait_limit_;
};

}  // namespace e2e
