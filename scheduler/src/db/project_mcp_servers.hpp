#pragma once

// MCP servers attached to a project (table project_mcp_servers), as the
// project's listing and the task payloads of its sessions need them.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::project_mcp_servers {

struct ProjectMcpServer {
  std::string mcp_server_id;
  std::string name;
  std::string transport_type;  // "stdio" or "http"
  nlohmann::json config;       // {} when the stored text is not JSON
};

// Decodes a row holding mcp_server_id, name, transport_type and config.
Result<ProjectMcpServer> attachment_from_row(const Row& row);

// The servers attached to the project, by server name.
// Database "list project MCP servers failed: {}".
Result<std::vector<ProjectMcpServer>> list_for_project(Conn& c, std::string_view project_id);

}  // namespace scheduler::db::project_mcp_servers

namespace scheduler::db {
using project_mcp_servers::ProjectMcpServer;
}  // namespace scheduler::db
