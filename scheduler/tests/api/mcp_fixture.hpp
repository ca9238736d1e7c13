#pragma once

// An execution for the tests of /mcp and its tools, served by the real
// application, with helpers that speak JSON-RPC to the endpoint.
//
// Execution "e1" (project "proj-1", "working", max_depth 2, max_width 3),
// its pool holding "runner", "helper" and the disabled "off"; "outsider" is
// a live agent outside the pool. Sessions, with the role each one gets:
//
//   root  "bold-hawk"   root lead, working, cwd = the project directory
//   sub   "calm-lynx"   sub-lead (depth 1), working
//   leaf  "keen-otter"  leaf (depth 2), working
//   done  "gone-owl"    a completed child of root

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "db/conn.hpp"
#include "db/run_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "kit/temp_dir.hpp"

namespace lwtest::mcp {

using scheduler::db::Conn;

struct SessionRow {
  std::string id;
  std::string execution_id = "e1";
  std::optional<std::string> parent;
  std::string status = "working";
  std::string slug;
  std::optional<std::string> cwd;
  std::string agent_id = run::kAgentId;
};

inline void insert_session(Conn& c, const SessionRow& s) {
  catalogue::exec(c,
                  "INSERT INTO sessions (id, execution_id, parent_session_id, agent_id, cwd, status, slug, "
                  "last_progress_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                  {s.id, s.execution_id, s.parent, s.agent_id, s.cwd, s.status, s.slug});
}

inline void insert_execution(Conn& c, std::string_view id, std::optional<std::string> project_id,
                             std::string_view status, int max_depth, int max_width) {
  catalogue::exec(c,
                  "INSERT INTO executions (id, project_id, context_id, status, max_depth, max_width) "
                  "VALUES (?, ?, 'ctx', ?, ?, ?)",
                  {id, project_id, status, max_depth, max_width});
}

inline void add_to_pool(Conn& c, std::string_view execution_id, std::string_view agent_id) {
  catalogue::exec(c, "INSERT INTO execution_agents (execution_id, agent_id) VALUES (?, ?)", {execution_id, agent_id});
}

class McpTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    project_dir_ = std::filesystem::canonical(dir_.path()) / "project";
    std::filesystem::create_directories(project_dir_ / "src");
    with_conn([&](Conn& c) {
      run::insert_agent(c);
      catalogue::insert_agent(c, {.id = "agent-2",
                                  .name = "helper",
                                  .config = R"({"model":"m1","system_prompt":"old"})",
                                  .sandbox_config = R"({"net":false})",
                                  .system_prompt = "Be brief."});
      catalogue::insert_agent(c, {.id = "agent-3", .name = "off", .enabled = false});
      catalogue::insert_agent(c, {.id = "agent-4", .name = "outsider"});
      catalogue::insert_project(c, "proj-1", "project", project_dir_.string());
      insert_execution(c, "e1", "proj-1", "working", 2, 3);
      for (const char* agent : {run::kAgentId, "agent-2", "agent-3"}) add_to_pool(c, "e1", agent);
      insert_session(c, {.id = "root", .slug = "bold-hawk", .cwd = project_dir_.string()});
      insert_session(c, {.id = "sub", .parent = "root", .slug = "calm-lynx"});
      insert_session(c, {.id = "leaf", .parent = "sub", .slug = "keen-otter"});
      insert_session(c, {.id = "done", .parent = "root", .status = "completed", .slug = "gone-owl"});
    });
  }

  const std::filesystem::path& project_dir() const { return project_dir_; }
  const std::filesystem::path& scratch_dir() const { return dir_.path(); }

  // One POST to /mcp with a bearer token (none when empty) and extra headers.
  HttpResponse post(std::string_view token, std::string_view body, HeaderList headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return client().post_json("/mcp", body, std::move(headers));
  }

  // A JSON-RPC request with id 1; the whole answer, which must be a 200.
  nlohmann::json call(std::string_view token, std::string_view method,
                      std::optional<nlohmann::json> params = std::nullopt) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (params) request["params"] = *params;
    auto r = post(token, request.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    return r.status == 200 ? r.json() : nlohmann::json();
  }

  // tools/call of `name` with `arguments`.
  nlohmann::json tool(std::string_view token, std::string_view name, const nlohmann::json& arguments) {
    return call(token, "tools/call", nlohmann::json{{"name", name}, {"arguments", arguments}});
  }

  // The result text of a successful tool call, parsed; the test fails
  // (and null is returned) when the call answered an error.
  nlohmann::json tool_ok(std::string_view token, std::string_view name, const nlohmann::json& arguments) {
    nlohmann::json answer = tool(token, name, arguments);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    if (!answer.contains("result")) return nullptr;
    EXPECT_EQ(answer["result"]["isError"], false);
    EXPECT_EQ(answer["result"]["content"].size(), 1u);
    EXPECT_EQ(answer["result"]["content"][0]["type"], "text");
    return nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>());
  }

  // The error object of a tool call that must fail.
  nlohmann::json tool_error(std::string_view token, std::string_view name, const nlohmann::json& arguments) {
    nlohmann::json answer = tool(token, name, arguments);
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer.contains("error") ? answer["error"] : nlohmann::json();
  }

  std::int64_t rows(const std::string& table) { return count("SELECT COUNT(*) AS n FROM " + table); }

  // The ids of the stored events announced to `rx` so far, in order.
  static std::vector<std::int64_t> announced(scheduler::app::EventReceiver& rx) {
    std::vector<std::int64_t> ids;
    while (auto got = rx.try_recv()) {
      if (auto* notice = std::get_if<scheduler::app::EventNotice>(&*got)) ids.push_back(notice->event_id);
    }
    return ids;
  }

  // (type, payload) of every event of a session, in id order.
  std::vector<std::pair<std::string, std::string>> events_of(std::string_view session_id) {
    std::vector<std::pair<std::string, std::string>> out;
    with_conn([&](Conn& c) {
      auto found = c.fetch_all("SELECT event_type, payload FROM events WHERE session_id = ? ORDER BY id", {session_id});
      ASSERT_TRUE(found.has_value()) << found.error().message;
      for (const auto& row : *found) out.emplace_back(row.text("event_type").value(), row.text("payload").value());
    });
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path project_dir_;
};

}  // namespace lwtest::mcp
