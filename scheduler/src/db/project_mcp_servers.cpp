#include "db/project_mcp_servers.hpp"

#include "db/mcp_servers.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::project_mcp_servers {

Result<ProjectMcpServer> attachment_from_row(const Row& row) {
  auto config = decode::text(row, "config");
  if (!config) return fail(config.error());
  auto mcp_server_id = decode::text(row, "mcp_server_id");
  if (!mcp_server_id) return fail(mcp_server_id.error());
  auto name = decode::text(row, "name");
  if (!name) return fail(name.error());
  auto transport_type = decode::text(row, "transport_type");
  if (!transport_type) return fail(transport_type.error());
  return ProjectMcpServer{
      .mcp_server_id = std::move(*mcp_server_id),
      .name = std::move(*name),
      .transport_type = std::move(*transport_type),
      .config = mcp_servers::config_from_text(*config),
  };
}

Result<std::vector<ProjectMcpServer>> list_for_project(Conn& c, std::string_view project_id) {
  auto rows = c.fetch_all(
      "SELECT m.id as mcp_server_id, m.name, m.transport_type, m.config FROM project_mcp_servers pm "
      "JOIN mcp_servers m ON pm.mcp_server_id = m.id WHERE pm.project_id = ? ORDER BY m.name",
      {project_id});
  if (!rows) return fail(ApiError::database("list project MCP servers failed: " + rows.error().message));
  return decode::all(*rows, attachment_from_row);
}

}  // namespace scheduler::db::project_mcp_servers
