/*
 * Holds the queries that find executions and sessions whose statuses need reconciling: executions
 * waiting on input, executions whose sessions have all ended, idle root sessions, and an
 * execution's root status. Database errors pass through unwrapped as DbResult. idle_roots only
 * selects candidates, and idle_root_to_input_required rechecks its own conditions when it moves
 * one.
 */
#include "db/reconcile.hpp"

#include <fmt/format.h>

namespace scheduler::db::reconcile {

namespace {

// Collects the id column of each row. The first row whose id cannot be read as text aborts with
// that error.
DbResult<std::vector<std::string>> ids(Conn& c, std::string_view sql) {
  auto rows = c.fetch_all(sql, {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto id = row.text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace

DbResult<std::vector<std::string>> all_sessions_input_required(Conn& c) {
  // A working execution qualifies when at least one of its sessions waits for input and none is
  // still working or submitted.
  return ids(c,
             "SELECT e.id FROM executions e WHERE e.status = 'working' AND EXISTS ( SELECT 1 FROM sessions s WHERE "
             "s.execution_id = e.id AND s.status = 'input-required' ) AND NOT EXISTS ( SELECT 1 FROM sessions s WHERE "
             "s.execution_id = e.id AND s.status IN ('working', 'submitted') )");
}

DbResult<std::vector<IdleRoot>> idle_roots(Conn& c, std::string_view cutoff) {
  // Formatted once, on the first call. The two texts differ only in the cast after the cutoff
  // placeholder: PostgreSQL casts it to timestamptz, and SQLite compares it as written. A root
  // qualifies when both it and its execution are working, it has made no progress since the
  // cutoff, every child session has ended, and no task is queued for it.
  static const std::string sqlite = fmt::format(
      "SELECT e.id, s.id as root_session_id FROM executions e JOIN sessions s ON s.execution_id = e.id AND "
      "s.parent_session_id IS NULL WHERE e.status = 'working' AND s.status = 'working' AND s.last_progress_at < ?{} "
      "AND NOT EXISTS ( SELECT 1 FROM sessions c WHERE c.execution_id = e.id AND c.parent_session_id IS NOT NULL AND "
      "c.status NOT IN ('completed', 'failed', 'canceled') ) AND NOT EXISTS ( SELECT 1 FROM task_queue tq WHERE "
      "tq.session_id = s.id )",
      "");
  static const std::string postgres = fmt::format(
      "SELECT e.id, s.id as root_session_id FROM executions e JOIN sessions s ON s.execution_id = e.id AND "
      "s.parent_session_id IS NULL WHERE e.status = 'working' AND s.status = 'working' AND s.last_progress_at < ?{} "
      "AND NOT EXISTS ( SELECT 1 FROM sessions c WHERE c.execution_id = e.id AND c.parent_session_id IS NOT NULL AND "
      "c.status NOT IN ('completed', 'failed', 'canceled') ) AND NOT EXISTS ( SELECT 1 FROM task_queue tq WHERE "
      "tq.session_id = s.id )",
      "::timestamptz");
  auto rows = c.fetch_all(c.backend() == DbBackend::Sqlite ? sqlite : postgres, {cutoff});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IdleRoot> out;
  for (const Row& row : *rows) {
    auto id = row.text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto root = row.text("root_session_id");
    if (!root) return std::unexpected(std::move(root.error()));
    out.push_back(IdleRoot{std::move(*id), std::move(*root)});
  }
  return out;
}

DbResult<std::uint64_t> idle_root_to_input_required(Conn& c, std::string_view root_session_id) {
  // The WHERE clause repeats the working and empty-queue tests at update time, so a root that
  // resumed or was given a task after idle_roots yields 0 changed rows. The id is bound twice,
  // once for each placeholder.
  return c.execute(
      "UPDATE sessions SET status = 'input-required', updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status = "
      "'working' AND NOT EXISTS (SELECT 1 FROM task_queue WHERE session_id = ?)",
      {root_session_id, root_session_id});
}

DbResult<std::vector<std::string>> all_sessions_terminal(Conn& c) {
  // The final EXISTS keeps executions with no sessions out, since the NOT EXISTS test alone would
  // hold for them.
  return ids(c,
             "SELECT e.id FROM executions e WHERE e.status IN ('working', 'submitted', 'input-required') AND NOT "
             "EXISTS ( SELECT 1 FROM sessions s WHERE s.execution_id = e.id AND s.status NOT IN ('completed', "
             "'failed', 'canceled') ) AND EXISTS ( SELECT 1 FROM sessions s WHERE s.execution_id = e.id )");
}

DbResult<std::optional<std::string>> root_status(Conn& c, std::string_view execution_id) {
  auto row = c.fetch_optional("SELECT status FROM sessions WHERE execution_id = ? AND parent_session_id IS NULL",
                              {execution_id});
  if (!row) return std::unexpected(std::move(row.error()));
  // An execution with no root session gives an empty optional, not an error.
  if (!*row) return std::optional<std::string>{};
  auto status = (*row)->text("status");
  if (!status) return std::unexpected(std::move(status.error()));
  return std::optional<std::string>{std::move(*status)};
}

}  // namespace scheduler::db::reconcile
