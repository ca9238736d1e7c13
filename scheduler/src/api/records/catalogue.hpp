#pragma once

// JSON bodies of the catalogue: agents, drivers, projects with their agent
// pools and MCP server attachments, MCP server definitions and configuration
// entries. They are decoded only (see app/decode/decode.hpp); the handlers
// apply their own rules (trimming, limits, existence).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/decode/decode.hpp"

namespace scheduler::api {

// POST /api/agents
struct CreateAgentRequest {
  std::string name;
  std::optional<std::string> description;
  std::string driver_id;
  nlohmann::json config;  // null arrives as the JSON null; the handler judges it
  std::optional<nlohmann::json> sandbox_config;
  std::optional<std::string> system_prompt;

  static const app::decode::RecordDesc& record();
};

// PATCH /api/agents/{id}: a field left out leaves the stored value unchanged.
struct UpdateAgentRequest {
  std::optional<std::string> name;
  app::decode::Clearable<std::string> description;
  // Any value counts as an attempt to change the driver (refused).
  std::optional<nlohmann::json> driver_id;
  std::optional<nlohmann::json> config;
  app::decode::Clearable<nlohmann::json> sandbox_config;
  std::optional<bool> enabled;
  app::decode::Clearable<std::string> system_prompt;

  static const app::decode::RecordDesc& record();
};

// POST /api/drivers
struct CreateDriverRequest {
  std::string name;
  std::string platform;
  std::optional<nlohmann::json> config;

  static const app::decode::RecordDesc& record();
};

// PATCH /api/drivers/{id}
struct UpdateDriverRequest {
  std::optional<std::string> name;
  // Any value counts as an attempt to change the platform (refused).
  std::optional<nlohmann::json> platform;
  std::optional<nlohmann::json> config;

  static const app::decode::RecordDesc& record();
};

// POST /api/projects
struct CreateProjectRequest {
  std::string name;
  std::string path;

  static const app::decode::RecordDesc& record();
};

// PATCH /api/projects/{id}
struct UpdateProjectRequest {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<nlohmann::json> settings;

  static const app::decode::RecordDesc& record();
};

// POST /api/projects/{id}/agents
struct AddProjectAgentRequest {
  std::string agent_id;

  static const app::decode::RecordDesc& record();
};

// POST /api/projects/{id}/mcp-servers
struct AddProjectMcpServerRequest {
  std::string mcp_server_id;

  static const app::decode::RecordDesc& record();
};

// POST /api/mcp-servers
struct CreateMcpServerRequest {
  std::string name;
  std::string transport_type;
  nlohmann::json config;  // null arrives as the JSON null

  static const app::decode::RecordDesc& record();
};

// PATCH /api/mcp-servers/{id}
struct UpdateMcpServerRequest {
  std::optional<std::string> name;
  std::optional<std::string> transport_type;
  std::optional<nlohmann::json> config;

  static const app::decode::RecordDesc& record();
};

// POST /api/config: creates or replaces one entry; the value is always text.
struct UpdateConfigRequest {
  std::string name;
  std::string value;

  static const app::decode::RecordDesc& record();
};

}  // namespace scheduler::api
