/*
 * Carries out the registry's writes. list_all and insert each run a single statement. update
 * builds its SET list with UpdateSet and can guard on the stored transport. delete_unused runs
 * four statements in a fixed order: count, cleanup, count, delete. Unique violations become
 * Conflict through write_outcome, zero affected rows become NotFound, and any other failure
 * becomes Database with a per-operation prefix. Every statement runs on the caller's connection,
 * so the delete's steps are atomic only inside a transaction the caller holds.
 */
#include "db/mcp_servers_write.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/write_outcome.hpp"
#include "db/write_support.hpp"

namespace scheduler::db::mcp_servers_write {

namespace {

// A count whose value cannot be read counts as 0: the guards below then let
// the final DELETE decide, which the foreign key still protects.
Result<std::int64_t> count(Conn& c, std::string_view sql, std::string_view id, std::string_view what) {
  auto row = c.fetch_one(sql, {id});
  if (!row) return fail(ApiError::database(fmt::format("{} failed: {}", what, row.error().message)));
  return row->i64("cnt").value_or(0);
}

}  // namespace

Result<std::vector<McpServer>> list_all(Conn& c) {
  // Servers are ordered by name, with the same timestamp expressions as the single read.
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, transport_type, config, {} as created_at, {} as updated_at FROM mcp_servers ORDER BY name",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto rows = c.fetch_all(sql);
  if (!rows) return fail(ApiError::database("list MCP servers failed: " + rows.error().message));
  return decode::all(*rows, mcp_servers::mcp_server_from_row);
}

Result<void> insert(Conn& c, std::string_view id, std::string_view name, std::string_view transport_type,
                    std::string_view config) {
  auto done = c.execute("INSERT INTO mcp_servers (id, name, transport_type, config) VALUES (?, ?, ?, ?)",
                        {id, name, transport_type, config});
  if (done) return {};
  // Only a unique violation is turned into Conflict; every other driver error keeps its message
  // under the Database prefix.
  if (write_outcome::is_unique_violation(done.error())) {
    return fail(ApiError::conflict(fmt::format("MCP server name already exists: {}", name)));
  }
  return fail(ApiError::database("create MCP server failed: " + done.error().message));
}

Result<UpdateOutcome> update(Conn& c, std::string_view id, const McpServerChanges& changes) {
  UpdateSet sets;
  sets.set_if("name", changes.name);
  sets.set_if("transport_type", changes.transport_type);
  sets.set_if("config", changes.config);
  // id is bound after every SET value and before the optional transport, matching the placeholder
  // order: SET list, WHERE id = ?, then the guard.
  sets.bind(id);
  // With no guard the condition stays empty, and the statement is a plain update by id.
  std::string_view condition = "";
  if (changes.checked_transport) {
    condition = " AND transport_type = ?";
    sets.bind(*changes.checked_transport);
  }

  auto changed =
      c.execute(fmt::format("UPDATE mcp_servers SET {} WHERE id = ?{}", sets.sql(), condition), sets.params());
  if (!changed) {
    if (write_outcome::is_unique_violation(changed.error())) {
      return fail(ApiError::conflict(changes.name ? fmt::format("MCP server name already exists: {}", *changes.name)
                                                  : std::string("MCP server name already exists")));
    }
    return fail(ApiError::database("update MCP server failed: " + changed.error().message));
  }
  // Any positive affected count is Updated.
  if (*changed > 0) return UpdateOutcome::Updated;
  // With a guard, zero rows has two possible causes; the follow-up SELECT separates a row whose
  // transport changed (TransportChanged) from a missing row. Without a guard, zero rows is
  // reported as NotFound.
  if (changes.checked_transport) {
    auto exists = c.fetch_optional("SELECT 1 as found FROM mcp_servers WHERE id = ?", {id});
    if (!exists) return fail(ApiError::database("update MCP server failed: " + exists.error().message));
    if (*exists) return UpdateOutcome::TransportChanged;
  }
  return fail(ApiError::not_found(fmt::format("MCP server not found: {}", id)));
}

Result<void> delete_unused(Conn& c, std::string_view id) {
  // First guard: any attachment to a project that is not soft-deleted refuses the delete outright.
  auto live = count(c,
                    "SELECT COUNT(*) as cnt FROM project_mcp_servers JOIN projects ON projects.id = "
                    "project_mcp_servers.project_id WHERE project_mcp_servers.mcp_server_id = ? AND "
                    "projects.deleted_at IS NULL",
                    id, "count project attachments");
  if (!live) return fail(std::move(live).error());
  if (*live > 0) {
    return fail(ApiError::conflict("Cannot delete: server is attached to one or more projects. Detach it first."));
  }

  // Removes this server's attachments to soft-deleted projects that have no execution outside the
  // three terminal statuses. It runs before the second guard, and what it removes stays removed if
  // that guard then refuses.
  auto cleaned = c.execute(
      "DELETE FROM project_mcp_servers WHERE mcp_server_id = ? AND project_id IN (SELECT id FROM projects WHERE "
      "deleted_at IS NOT NULL AND id NOT IN (SELECT DISTINCT project_id FROM executions WHERE project_id IS NOT NULL "
      "AND status NOT IN ('completed', 'failed', 'canceled')))",
      {id});
  if (!cleaned) return fail(ApiError::database("cleanup orphaned attachments failed: " + cleaned.error().message));

  // Second guard: after the cleanup, an attachment still held through a soft-deleted project means
  // that project has an execution that has not ended.
  auto busy = count(c,
                    "SELECT COUNT(*) as cnt FROM project_mcp_servers pms JOIN projects p ON p.id = pms.project_id "
                    "WHERE pms.mcp_server_id = ? AND p.deleted_at IS NOT NULL AND EXISTS (SELECT 1 FROM executions e "
                    "WHERE e.project_id = p.id AND e.status NOT IN ('completed', 'failed', 'canceled'))",
                    id, "count active deleted project attachments");
  if (!busy) return fail(std::move(busy).error());
  if (*busy > 0) {
    return fail(ApiError::conflict(
        "Cannot delete: server is still in use by active executions. Wait for executions to finish or cancel them "
        "first."));
  }

  auto deleted = c.execute("DELETE FROM mcp_servers WHERE id = ?", {id});
  if (!deleted) return fail(ApiError::database("delete MCP server failed: " + deleted.error().message));
  // Zero rows deleted after both guards pass means no server has this id.
  if (*deleted == 0) return fail(ApiError::not_found(fmt::format("MCP server not found: {}", id)));
  return {};
}

}  // namespace scheduler::db::mcp_servers_write
