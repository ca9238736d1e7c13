#include "services/execution.hpp"

#include <utility>

#include "app/decode/json_reader.hpp"

namespace scheduler::services::execution {

namespace {

// A stored JSON text as a value, or nothing when it is not one document.
std::optional<nlohmann::json> parse_stored(std::string_view text) {
  auto parsed = app::decode::parse_document(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

nlohmann::json mcp_servers_object(std::span<const db::ProjectMcpServer> servers) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& server : servers) {
    // The registry only stores objects; anything else written behind its back
    // must not make "type" an array index or a member of a string.
    nlohmann::json config = server.config.is_object() ? server.config : nlohmann::json::object();
    config["type"] = server.transport_type;
    out[server.name] = std::move(config);
  }
  return out;
}

nlohmann::json build_task_payload(const TaskPayloadInput& input) {
  const db::Agent& agent = input.agent;

  nlohmann::json agent_config = nlohmann::json::object();
  if (auto parsed = parse_stored(agent.config); parsed && parsed->is_object()) agent_config = std::move(*parsed);
  agent_config["system_prompt"] = input.system_prompt;

  nlohmann::json sandbox = input.missing_sandbox_config == MissingSandboxConfig::Null ? nlohmann::json(nullptr)
                                                                                      : nlohmann::json::object();
  if (agent.sandbox_config) {
    if (auto parsed = parse_stored(*agent.sandbox_config)) sandbox = std::move(*parsed);
  }

  nlohmann::json payload = nlohmann::json::object();
  payload["agent_config"] = std::move(agent_config);
  payload["agent_id"] = agent.id;
  if (input.cwd) payload["cwd"] = *input.cwd;
  payload["driver"] = {{"config", std::move(sandbox)}, {"platform", agent.agent_type}};
  payload["message"] = input.message;
  if (input.project_id) {
    payload["project_id"] = *input.project_id;
    if (!input.mcp_servers.empty()) payload["mcp_servers"] = mcp_servers_object(input.mcp_servers);
  }
  if (input.resume_session_id) payload["resumeSessionId"] = *input.resume_session_id;
  return payload;
}

}  // namespace scheduler::services::execution
