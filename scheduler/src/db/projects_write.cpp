/*
 * Runs the write side of the projects API on a Conn: it lists, counts, inserts, updates and soft
 * deletes projects, hard deletes pool links, and inserts pool links without failing on a repeat.
 * Each database failure is wrapped as an ApiError database error with a fixed prefix. An update or
 * delete that touches zero rows becomes NotFound, so callers can tell a missing target from a
 * failed statement.
 */
#include "db/projects_write.hpp"

#include <fmt/format.h>

#include "db/agents_write.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/write_support.hpp"

namespace scheduler::db::projects_write {

Result<std::vector<Project>> list_live(Conn& c) {
  // Uses the same backend-dependent timestamp expressions as projects::get_by_id, so the rows
  // decode with project_from_row.
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, path, settings, {} as created_at, {} as updated_at FROM projects "
        "WHERE deleted_at IS NULL ORDER BY created_at DESC",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto rows = c.fetch_all(sql);
  if (!rows) return fail(ApiError::database("list projects failed: " + rows.error().message));
  return decode::all(*rows, projects::project_from_row);
}

Result<std::int64_t> count_live_by_path(Conn& c, std::string_view path) {
  return count_rows(c, "SELECT COUNT(*) as cnt FROM projects WHERE path = ? AND deleted_at IS NULL", {path},
                    "count projects by path");
}

Result<void> insert(Conn& c, std::string_view id, std::string_view name, std::string_view path,
                    std::string_view settings) {
  auto done =
      c.execute("INSERT INTO projects (id, name, path, settings) VALUES (?, ?, ?, ?)", {id, name, path, settings});
  if (!done) return fail(ApiError::database("create project failed: " + done.error().message));
  return {};
}

Result<void> update(Conn& c, std::string_view id, const ProjectChanges& changes) {
  // Only the fields present in changes become SET clauses, in the order name, path, settings. The
  // id is bound last because its placeholder belongs to the WHERE clause, which comes after every
  // SET placeholder.
  UpdateSet sets;
  sets.set_if("name", changes.name);
  sets.set_if("path", changes.path);
  sets.set_if("settings", changes.settings);
  sets.bind(id);

  auto changed =
      c.execute(fmt::format("UPDATE projects SET {} WHERE id = ? AND deleted_at IS NULL", sets.sql()), sets.params());
  if (!changed) return fail(ApiError::database("update project failed: " + changed.error().message));
  // Zero changed rows means there is no project with this id, or it is already soft-deleted. Both
  // cases answer NotFound.
  if (*changed == 0) return fail(ApiError::not_found(fmt::format("project not found: {}", id)));
  return {};
}

Result<void> soft_delete(Conn& c, std::string_view id) {
  // Already-deleted projects are excluded, so a second soft delete matches nothing and reports
  // NotFound instead of moving deleted_at.
  auto changed =
      c.execute("UPDATE projects SET deleted_at = CURRENT_TIMESTAMP WHERE id = ? AND deleted_at IS NULL", {id});
  if (!changed) return fail(ApiError::database("soft delete project failed: " + changed.error().message));
  if (*changed == 0) return fail(ApiError::not_found(fmt::format("project not found: {}", id)));
  return {};
}

Result<std::vector<Agent>> list_live_agents(Conn& c) { return agents_write::list_live(c); }

Result<void> remove_agent(Conn& c, std::string_view project_id, std::string_view agent_id) {
  // A pool link is removed for good, unlike the soft-deleted project. Zero deleted rows means the
  // pair was never linked.
  auto deleted = c.execute("DELETE FROM project_agents WHERE project_id = ? AND agent_id = ?", {project_id, agent_id});
  if (!deleted) return fail(ApiError::database("delete project_agent failed: " + deleted.error().message));
  if (*deleted == 0) return fail(ApiError::not_found(fmt::format("agent {} not in project pool", agent_id)));
  return {};
}

Result<void> attach_mcp_server(Conn& c, std::string_view project_id, std::string_view mcp_server_id) {
  // This is the same per-backend insert as project_agents::add: a repeated pair is skipped and
  // still counts as success. detach, by contrast, reports NotFound for a missing pair.
  const char* sql = c.backend() == DbBackend::Sqlite
                        ? "INSERT OR IGNORE INTO project_mcp_servers (project_id, mcp_server_id) VALUES (?, ?)"
                        : "INSERT INTO project_mcp_servers (project_id, mcp_server_id) VALUES (?, ?) "
                          "ON CONFLICT (project_id, mcp_server_id) DO NOTHING";
  auto done = c.execute(sql, {project_id, mcp_server_id});
  if (!done) return fail(ApiError::database("insert project_mcp_server failed: " + done.error().message));
  return {};
}

Result<void> detach_mcp_server(Conn& c, std::string_view project_id, std::string_view mcp_server_id) {
  auto deleted = c.execute("DELETE FROM project_mcp_servers WHERE project_id = ? AND mcp_server_id = ?",
                           {project_id, mcp_server_id});
  if (!deleted) return fail(ApiError::database("delete project_mcp_server failed: " + deleted.error().message));
  if (*deleted == 0) {
    return fail(ApiError::not_found(fmt::format("MCP server {} not in project pool", mcp_server_id)));
  }
  return {};
}

}  // namespace scheduler::db::projects_write
