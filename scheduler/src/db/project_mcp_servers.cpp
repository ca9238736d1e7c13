/*
 * Lists the MCP servers linked to a project by joining the link table to mcp_servers and decoding
 * each row into a ProjectMcpServer.
 */
#include "db/project_mcp_servers.hpp"

#include "db/mcp_servers.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::project_mcp_servers {

Result<ProjectMcpServer> attachment_from_row(const Row& row) {
  ProjectMcpServer attachment;
  std::string config;
  decode::Reader read(row);
  read("config", config);
  read("mcp_server_id", attachment.mcp_server_id);
  read("name", attachment.name);
  read("transport_type", attachment.transport_type);
  // A failed column read stops here, before the config text is parsed. A config that is not JSON
  // never fails the row.
  if (read.error()) return fail(*read.error());
  attachment.config = mcp_servers::config_from_text(config);
  return attachment;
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
