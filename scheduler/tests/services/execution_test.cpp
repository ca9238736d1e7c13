#include "services/execution.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using scheduler::db::Agent;
using scheduler::db::ProjectMcpServer;
using scheduler::services::execution::build_task_payload;
using scheduler::services::execution::MissingSandboxConfig;
using scheduler::services::execution::TaskPayloadInput;

Agent agent(std::string config, std::optional<std::string> sandbox) {
  Agent a;
  a.id = "agent-1";
  a.name = "lead";
  a.agent_type = "claude_sdk";
  a.config = std::move(config);
  a.sandbox_config = std::move(sandbox);
  return a;
}

struct PayloadCase {
  const char* name;
  std::string config;
  std::optional<std::string> sandbox;
  MissingSandboxConfig missing;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  std::vector<ProjectMcpServer> servers;
  std::optional<std::string> resume;
  json expected;
};

TEST(TaskPayload, IsBuiltWholeForEveryShape) {
  const json message = {{"parts", json::array({{{"text", "go"}}})}, {"role", "ROLE_USER"}};
  const std::vector<PayloadCase> cases = {
      {.name = "first task without project: prompt replaces the configured one, no sandbox gives null",
       .config = R"({"model":"m","system_prompt":"old"})",
       .sandbox = std::nullopt,
       .missing = MissingSandboxConfig::Null,
       .cwd = "/w",
       .project_id = std::nullopt,
       .servers = {{"m1", "web", "http", {{"url", "http://x"}}}},  // ignored without a project
       .resume = std::nullopt,
       .expected = {{"agent_config", {{"model", "m"}, {"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"cwd", "/w"},
                    {"driver", {{"config", nullptr}, {"platform", "claude_sdk"}}},
                    {"message", message}}},
      {.name = "configuration that is an array or not JSON; sandbox not JSON on a resumed session",
       .config = "[1,2]",
       .sandbox = "{not json",
       .missing = MissingSandboxConfig::EmptyObject,
       .cwd = "/w",
       .project_id = std::nullopt,
       .servers = {},
       .resume = "agent-session-9",
       .expected = {{"agent_config", {{"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"cwd", "/w"},
                    {"driver", {{"config", json::object()}, {"platform", "claude_sdk"}}},
                    {"message", message},
                    {"resumeSessionId", "agent-session-9"}}},
      {.name = "project without servers: no mcp_servers key; any JSON sandbox value is kept",
       .config = "not json at all",
       .sandbox = R"("strict")",
       .missing = MissingSandboxConfig::Null,
       .cwd = std::nullopt,
       .project_id = "p1",
       .servers = {},
       .resume = std::nullopt,
       .expected = {{"agent_config", {{"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"driver", {{"config", "strict"}, {"platform", "claude_sdk"}}},
                    {"message", message},
                    {"project_id", "p1"}}},
      {.name = "project with servers: type replaced by the transport, a non-object configuration counts as {}",
       .config = "{}",
       .sandbox = R"({"net":false})",
       .missing = MissingSandboxConfig::Null,
       .cwd = "/w",
       .project_id = "p1",
       .servers = {{"m1", "fs", "stdio", {{"command", "fs"}, {"type", "http"}}},
                   {"m2", "odd", "http", json::array({1})},
                   {"m3", "web", "http", {{"url", "http://x"}}}},
       .resume = std::nullopt,
       .expected = {{"agent_config", {{"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"cwd", "/w"},
                    {"driver", {{"config", {{"net", false}}}, {"platform", "claude_sdk"}}},
                    {"mcp_servers",
                     {{"fs", {{"command", "fs"}, {"type", "stdio"}}},
                      {"odd", {{"type", "http"}}},
                      {"web", {{"type", "http"}, {"url", "http://x"}}}}},
                    {"message", message},
                    {"project_id", "p1"}}},
  };
  for (const auto& c : cases) {
    const Agent a = agent(c.config, c.sandbox);
    auto payload = build_task_payload({.agent = a,
                                       .system_prompt = "PROMPT",
                                       .message = message,
                                       .cwd = c.cwd,
                                       .project_id = c.project_id,
                                       .mcp_servers = c.servers,
                                       .missing_sandbox_config = c.missing,
                                       .resume_session_id = c.resume});
    EXPECT_EQ(payload, c.expected) << c.name << "\n got " << payload.dump();
  }
}

TEST(TaskPayload, TextHasSortedKeys) {
  const Agent a = agent(R"({"z":1,"a":2})", std::nullopt);
  const json message = {{"role", "ROLE_USER"}, {"parts", json::array()}};
  auto text = build_task_payload({.agent = a, .system_prompt = "", .message = message, .cwd = "/w",
                                  .project_id = std::nullopt})
                  .dump();
  EXPECT_EQ(text,
            R"({"agent_config":{"a":2,"system_prompt":"","z":1},"agent_id":"agent-1","cwd":"/w",)"
            R"("driver":{"config":null,"platform":"claude_sdk"},"message":{"parts":[],"role":"ROLE_USER"}})");
}

}  // namespace
