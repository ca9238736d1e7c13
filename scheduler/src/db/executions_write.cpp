/*
 * Runs the execution writes and the listing. The insert fixes the status, metadata and parent in
 * the statement itself. The count covers a project's executions outside the three listed terminal
 * statuses. The listing chooses its SQL among four filter shapes, each obtained through
 * decode::per_backend for the connection's backend. Each failure becomes a Database ApiError with
 * the operation's own prefix, and listed rows are decoded by execution_from_row.
 */
#include "db/executions_write.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/write_support.hpp"

namespace scheduler::db::executions {

Result<void> insert(Conn& c, const NewExecution& e) {
  // Values bind in placeholder order: project_id and title fill the second and sixth placeholders,
  // and nullptr fills the third, so an execution inserted here never has a parent.
  auto done = c.execute(
      "INSERT INTO executions (id, project_id, parent_execution_id, context_id, status, title, metadata, max_depth, "
      "max_width, created_at, updated_at) VALUES (?, ?, ?, ?, 'submitted', ?, '{}', ?, ?, CURRENT_TIMESTAMP, "
      "CURRENT_TIMESTAMP)",
      {e.id, e.project_id, nullptr, e.context_id, e.title, e.max_depth, e.max_width});
  if (!done) return fail(ApiError::database("create execution failed: " + done.error().message));
  return {};
}

Result<std::int64_t> count_non_terminal_for_project(Conn& c, std::string_view project_id) {
  // An execution whose status is any other text, including one outside the known statuses, is
  // counted; rows with a NULL project_id never match the equality.
  return count_rows(c,
                    "SELECT COUNT(*) as cnt FROM executions WHERE project_id = ? AND status NOT IN ('completed', "
                    "'failed', 'canceled')",
                    {project_id}, "count non-terminal executions");
}

Result<std::vector<Execution>> list(Conn& c, const ListFilter& filter) {
  // Four statement shapes, one per combination of filters, each built once.
  auto build = [](DbBackend b, bool by_project, bool by_status) {
    // WHERE 1=1 lets each filter be appended as a plain AND clause. For example, with both filters
    // the statement reads WHERE 1=1 AND project_id = ? AND status = ? ORDER BY ... LIMIT ? OFFSET
    // ?, which is four placeholders.
    return fmt::format(
        "SELECT id, project_id, parent_execution_id, context_id, status, title, metadata, max_depth, max_width, "
        "{} as created_at, {} as updated_at, {} as completed_at FROM executions WHERE 1=1{}{} "
        "ORDER BY created_at DESC LIMIT ? OFFSET ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt),
        pool::ts_expr(b, TimestampColumn::CompletedAt), by_project ? " AND project_id = ?" : "",
        by_status ? " AND status = ?" : "");
  };
  const bool by_project = filter.project_id.has_value();
  const bool by_status = filter.status.has_value();
  // sql points at the string that per_backend returns by reference, and each branch's lambda
  // builds one of the four shapes.
  const std::string* sql = nullptr;
  if (by_project && by_status) {
    sql = &decode::per_backend(c.backend(), [&](DbBackend b) { return build(b, true, true); });
  } else if (by_project) {
    sql = &decode::per_backend(c.backend(), [&](DbBackend b) { return build(b, true, false); });
  } else if (by_status) {
    sql = &decode::per_backend(c.backend(), [&](DbBackend b) { return build(b, false, true); });
  } else {
    sql = &decode::per_backend(c.backend(), [&](DbBackend b) { return build(b, false, false); });
  }

  // Parameters follow the placeholders: project, then status, each only when set, then limit and
  // offset, which are always bound. reserve(4) covers the largest case.
  std::vector<Param> params;
  params.reserve(4);
  if (filter.project_id) params.emplace_back(*filter.project_id);
  if (filter.status) params.emplace_back(*filter.status);
  params.emplace_back(filter.limit);
  params.emplace_back(filter.offset);
  auto rows = c.fetch_all(*sql, Params(params));
  if (!rows) return fail(ApiError::database("list executions failed: " + rows.error().message));
  return decode::all(*rows, execution_from_row);
}

}  // namespace scheduler::db::executions
