#pragma once

// The statements of the projects API beyond the single read of
// db/projects.hpp: the listing, the insert, the update, the soft delete, and
// the changes of a project's agent pool and MCP server attachments. Every
// failure is worded as the API answers it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/agents.hpp"
#include "db/conn.hpp"
#include "db/projects.hpp"
#include "support/error.hpp"

namespace scheduler::db::projects_write {

// The live projects, newest first. Database "list projects failed: {}".
Result<std::vector<Project>> list_live(Conn& c);

// How many live projects use this path. Database "count projects by path failed: {}".
Result<std::int64_t> count_live_by_path(Conn& c, std::string_view path);

// Database "create project failed: {}".
Result<void> insert(Conn& c, std::string_view id, std::string_view name, std::string_view path,
                    std::string_view settings);

// The columns an update sets; absent ones stay as they are. `updated_at`
// is always set.
struct ProjectChanges {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> settings;  // JSON text
};

// Database "update project failed: {}"; no live project with the id:
// NotFound "project not found: {id}".
Result<void> update(Conn& c, std::string_view id, const ProjectChanges& changes);

// Sets deleted_at. Database "soft delete project failed: {}"; no live project
// with the id: NotFound "project not found: {id}".
Result<void> soft_delete(Conn& c, std::string_view id);

// The live agents by name, disabled ones included. Database "list agents failed: {}".
Result<std::vector<Agent>> list_live_agents(Conn& c);

// Database "delete project_agent failed: {}"; no such pair: NotFound
// "agent {agent_id} not in project pool".
Result<void> remove_agent(Conn& c, std::string_view project_id, std::string_view agent_id);

// Attaches the server; a pair already there is left as it is.
// Database "insert project_mcp_server failed: {}".
Result<void> attach_mcp_server(Conn& c, std::string_view project_id, std::string_view mcp_server_id);

// Database "delete project_mcp_server failed: {}"; no such pair: NotFound
// "MCP server {mcp_server_id} not in project pool".
Result<void> detach_mcp_server(Conn& c, std::string_view project_id, std::string_view mcp_server_id);

}  // namespace scheduler::db::projects_write
