/*
 * Runs the statements a delegation needs on a connection the caller supplies: it finds the live
 * agent by name, takes the per-parent lock, checks that the caller's execution and session are
 * still open, inserts the child session under the width limit, and stores an event. lock_parent
 * and caller_open expect an open transaction and come before insert_child in that same
 * transaction, so the child count inside insert_child cannot interleave with a competing
 * delegation under the same parent. Only PostgreSQL gets locking statements.
 */
#include "db/delegation.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/status.hpp"
#include "db/write_outcome.hpp"

namespace scheduler::db::delegation {

Result<Agent> agent_by_name(Conn& c, std::string_view name) {
  // The timestamp columns are spelled through pool::ts_expr, so the text is built per backend.
  // deleted_at IS NULL hides soft-deleted agents, so asking for a deleted agent's name gives
  // NotFound.
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, description, agent_type, driver_id, config, sandbox_config, system_prompt, "
        "enabled, {} as created_at, {} as updated_at FROM agents WHERE name = ? AND deleted_at IS NULL",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {name});
  if (!row) return fail(helpers::map_fetch_error("agent", name, std::move(row).error()));
  return agents::agent_from_row(*row);
}

Result<void> lock_parent(Conn& c, std::string_view parent_session_id) {
  // Every backend other than PostgreSQL returns success at once and runs no statement.
  if (c.backend() != DbBackend::Postgres) return {};
  // The key space is shared with any other advisory lock of the database; a
  // prefix keeps ours apart, and a rare hash clash only makes two parents
  // take turns.
  auto locked = c.fetch_one("SELECT 1 AS locked FROM (SELECT pg_advisory_xact_lock(hashtextextended("
                            "'loomwright.delegate:' || ?, 0))) AS l",
                            {parent_session_id});
  // The SELECT 1 wrapper only gives fetch_one a row to read. The advisory lock is
  // transaction-scoped, so commit or rollback releases it and there is no unlock step.
  if (!locked) return fail(ApiError::database("lock parent session failed: " + locked.error().message));
  return {};
}

Result<bool> caller_open(Conn& c, std::string_view execution_id, std::string_view session_id) {
  const bool postgres = c.backend() == DbBackend::Postgres;
  // FOR SHARE is added on PostgreSQL only, because SQLite does not accept that clause.
  const std::string_view execution_sql = postgres ? "SELECT status FROM executions WHERE id = ? FOR SHARE"
                                                  : "SELECT status FROM executions WHERE id = ?";
  const std::string_view session_sql = postgres ? "SELECT status FROM sessions WHERE id = ? FOR SHARE"
                                                : "SELECT status FROM sessions WHERE id = ?";
  // The execution is read before the session. Reversing the pair would break the lock order that
  // an execution's end also follows, and the two transactions could then wait on each other.
  for (const auto& [sql, id] : {std::pair{execution_sql, execution_id}, std::pair{session_sql, session_id}}) {
    auto row = c.fetch_optional(sql, {id});
    if (!row) return fail(ApiError::database("read caller status failed: " + row.error().message));
    // A missing row counts as closed, just like a terminal status, and returns at once. If the
    // execution is gone, the session is never read.
    if (!*row) return false;
    auto status = (*row)->text("status");
    if (!status) return fail(ApiError::database("read caller status failed: " + status.error().message));
    if (is_terminal_status(*status)) return false;
  }
  return true;
}

Result<ChildInsert> insert_child(Conn& c, const NewChild& child) {
  // Counting and inserting happen in one INSERT ... SELECT ... WHERE statement. With max_width 3
  // and three children outside completed, failed and canceled, 3 < 3 is false and no row goes in.
  // worktree_path is always bound as null.
  auto inserted = c.execute(
      "INSERT INTO sessions (id, execution_id, parent_session_id, agent_id, cwd, worktree_path, status, slug, "
      "last_progress_at) SELECT ?, ?, ?, ?, ?, ?, 'submitted', ?, CURRENT_TIMESTAMP WHERE (SELECT COUNT(*) FROM "
      "sessions WHERE parent_session_id = ? AND status NOT IN ('completed', 'failed', 'canceled')) < ?",
      {child.id, child.execution_id, child.parent_session_id, child.agent_id, child.cwd, nullptr, child.slug,
       child.parent_session_id, child.max_width});
  // The affected-row count alone tells the outcome: 1 means inserted, 0 means the width check
  // refused the child.
  if (inserted) return *inserted > 0 ? ChildInsert::Inserted : ChildInsert::NoRoom;
  // Any unique violation is reported as SlugTaken, whichever unique key raised it.
  if (write_outcome::is_unique_violation(inserted.error())) return ChildInsert::SlugTaken;
  return fail(ApiError::database("create session failed: " + inserted.error().message));
}

DbResult<std::int64_t> insert_event(Conn& c, std::string_view execution_id, std::string_view session_id,
                                    std::string_view event_type, std::string_view payload) {
  // session_id is always bound here, unlike the general events insert, where it is optional.
  auto row = c.fetch_one(
      "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES (?, ?, ?, ?) RETURNING id",
      {execution_id, session_id, event_type, payload});
  if (!row) return std::unexpected(std::move(row).error());
  return row->i64("id");
}

}  // namespace scheduler::db::delegation
