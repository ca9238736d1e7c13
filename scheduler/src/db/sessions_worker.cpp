/*
 * Runs the session statements of the worker protocol and the liveness scan on a Conn, with the SQL
 * of some statements built per backend for timestamp rendering, row locks or the cut-off's cast.
 * session_columns supplies the select list of every Session read. stale_query wraps a condition in
 * the shared stale filter, so the four scan queries differ only in that condition and their bound
 * values. The claim, fail and requeue writes repeat their read's conditions in the WHERE clause,
 * so a row that changed between the read and the write is left alone and the call returns false.
 */
#include "db/sessions_worker.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::sessions {

namespace {

// The select list of a session row, its timestamps rendered by ts_expr with
// the column names qualified by `alias` (empty: bare).
std::string session_columns(DbBackend b, std::string_view alias) {
  // With alias "s" the prefix is "s.", so each bare column below reads s.id, s.status and so on;
  // an empty alias leaves the names unqualified.
  const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
  auto ts = [&](TimestampColumn column, std::string_view name) {
    std::string expr = pool::ts_expr(b, column);
    const std::string qualified = prefix + std::string(name);
    // Only the first occurrence of the column name inside the backend's timestamp expression is
    // qualified; an expression that never names the column is used unchanged.
    if (auto at = expr.find(name); at != std::string::npos) expr.replace(at, name.size(), qualified);
    return expr;
  };
  // Each timestamp expression is renamed back to its column name, so the result columns keep the
  // plain names whatever the backend renders.
  return fmt::format(
      "{0}id, {0}execution_id, {0}parent_session_id, {0}agent_id, {0}agent_session_id, {0}cwd, {0}worktree_path, "
      "{0}base_commit_sha, {0}status, {0}metadata, {0}slug, {0}recovery_attempts, {1} as created_at, "
      "{2} as updated_at, {3} as completed_at, {4} as last_progress_at",
      prefix, ts(TimestampColumn::CreatedAt, "created_at"), ts(TimestampColumn::UpdatedAt, "updated_at"),
      ts(TimestampColumn::CompletedAt, "completed_at"), ts(TimestampColumn::LastProgressAt, "last_progress_at"));
}

// PostgreSQL compares the bound cut-off text as timestamptz; SQLite compares the text as it is.
std::string_view cast(DbBackend b) { return b == DbBackend::Postgres ? "::timestamptz" : ""; }

// The stale query's text: `condition` narrows the sessions of the scan's joins.
std::string stale_query(DbBackend b, std::string_view condition) {
  // Placeholders bind in text order: any in `condition` first, then the cut-off for
  // last_progress_at, then the same cut-off for updated_at, so callers pass {budget, cutoff,
  // cutoff} or {cutoff, cutoff}. Sessions of completed, failed or canceled executions are never
  // returned.
  return fmt::format(
      "SELECT {0} FROM sessions s JOIN agents a ON s.agent_id = a.id JOIN executions e ON s.execution_id = e.id "
      "WHERE s.status IN ('working', 'input-required') AND {1} AND e.status NOT IN ('completed', 'failed', "
      "'canceled') AND ( (s.status = 'working' AND s.last_progress_at < ?{2}) OR (s.status = 'input-required' AND "
      "s.updated_at < ?{2}) )",
      session_columns(b, "s"), condition, cast(b));
}

// A failed fetch becomes Database "<what> failed: ..."; otherwise the rows are decoded with
// session_from_row.
Result<std::vector<Session>> fetch_sessions(Conn& c, std::string_view sql, std::initializer_list<Param> params,
                                            std::string_view what) {
  auto rows = c.fetch_all(sql, params);
  if (!rows) return fail(ApiError::database(fmt::format("{} failed: {}", what, rows.error().message)));
  return decode::all(*rows, session_from_row);
}

// The resumable-agent filter shared by the recoverable, over-budget and roots-with-work queries;
// the non-resumable query spells out its opposite instead.
constexpr std::string_view kResumable = "a.agent_type IN ('claude_sdk', 'copilot_sdk') AND a.deleted_at IS NULL";

}  // namespace

Result<std::optional<Session>> find_assignable(Conn& c) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    // A session with nothing to run is passed over: claiming it would hold the
    // worker while newer sessions wait. On PostgreSQL the row is locked, and
    // one another claim holds is skipped, so claimers that ask together each
    // take the next waiting session instead of all racing for the oldest
    // (SQLite's single connection serialises claims anyway).
    return fmt::format(
        "SELECT {} FROM sessions s WHERE s.status = 'submitted' AND EXISTS (SELECT 1 FROM task_queue t WHERE "
        "t.session_id = s.id AND t.handed_out_at IS NULL) ORDER BY created_at ASC, id ASC LIMIT 1{}",
        session_columns(b, "s"), b == DbBackend::Postgres ? " FOR UPDATE OF s SKIP LOCKED" : "");
  });
  auto row = c.fetch_optional(sql, {});
  if (!row) return fail(ApiError::database("find assignable session failed: " + row.error().message));
  // No row means nothing is claimable right now, which is an empty result rather than an error; a
  // row that fails to decode is reported as a Database error.
  if (!*row) return std::optional<Session>{};
  auto session = session_from_row(**row);
  if (!session) return fail(ApiError::database("find assignable session failed: " + session.error().message()));
  return std::optional<Session>{std::move(*session)};
}

Result<std::vector<Session>> find_taskless_submitted(Conn& c, std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    // Unlike find_assignable, any task row counts here, handed out or not, so only sessions with
    // no queued work at all are returned.
    return fmt::format(
        "SELECT {} FROM sessions s JOIN executions e ON s.execution_id = e.id WHERE s.status = 'submitted' AND "
        "s.updated_at < ?{} AND e.status NOT IN ('completed', 'failed', 'canceled') AND NOT EXISTS (SELECT 1 FROM "
        "task_queue t WHERE t.session_id = s.id)",
        session_columns(b, "s"), cast(b));
  });
  return fetch_sessions(c, sql, {cutoff}, "find taskless submitted sessions");
}

Result<bool> fail_taskless_submitted(Conn& c, std::string_view id, std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "UPDATE sessions SET status = 'failed', updated_at = CURRENT_TIMESTAMP, completed_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND status = 'submitted' AND updated_at < ?{} AND NOT EXISTS (SELECT 1 FROM task_queue t "
        "WHERE t.session_id = ?)",
        cast(b));
  });
  // The WHERE clause repeats the find's conditions, binding id for the row and for the task
  // subquery, so a session that was claimed, touched or given a task since it was listed stays as
  // it is and the call returns false.
  auto changed = c.execute(sql, {id, cutoff, id});
  if (!changed) return fail(ApiError::database("fail taskless submitted session failed: " + changed.error().message));
  return *changed > 0;
}

Result<std::int64_t> highest_msg_seq(Conn& c, std::string_view id) {
  // The scalar subquery keeps one row for an existing session even when it has no events, with n
  // NULL (returned as 0); a missing session gives no row at all, which is how NotFound is told
  // apart from zero.
  auto row = c.fetch_optional(
      "SELECT (SELECT MAX(msg_seq) FROM events WHERE session_id = s.id) AS n FROM sessions s WHERE s.id = ?", {id});
  if (!row) return fail(ApiError::database("highest msg_seq failed: " + row.error().message));
  if (!*row) return fail(ApiError::not_found(fmt::format("session not found: {}", id)));
  auto n = (*row)->opt_i64("n");
  if (!n) return fail(ApiError::database("highest msg_seq failed: " + n.error().message));
  return n->value_or(0);
}

Result<bool> claim_assignable(Conn& c, std::string_view id, std::optional<std::string_view> worker) {
  // The status test makes this a compare-and-set: of concurrent claims only one write still finds
  // 'submitted'. The stop request is cleared together with the status change.
  auto changed = c.execute(
      "UPDATE sessions SET status = 'working', updated_at = CURRENT_TIMESTAMP, last_progress_at = CURRENT_TIMESTAMP, "
      "stop_requested_at = NULL, worker_id = ? "
      "WHERE id = ? AND status = 'submitted'",
      {worker, id});
  if (!changed) return fail(ApiError::database("claim assignable session failed: " + changed.error().message));
  return *changed > 0;
}

Result<void> update_agent_session_id(Conn& c, std::string_view id, std::string_view agent_session_id) {
  auto changed = c.execute("UPDATE sessions SET agent_session_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                           {agent_session_id, id});
  if (!changed) return fail(ApiError::database("update agent_session_id failed: " + changed.error().message));
  // Zero rows changed means the id is unknown, reported as NotFound rather than as success.
  if (*changed == 0) return fail(ApiError::not_found(fmt::format("session not found: {}", id)));
  return {};
}

Result<void> touch_updated_at(Conn& c, std::string_view id) {
  auto changed = c.execute("UPDATE sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  if (!changed) return fail(ApiError::database("touch updated_at failed: " + changed.error().message));
  return {};
}

Result<std::string> execution_id_of(Conn& c, std::string_view id) {
  auto row = c.fetch_optional("SELECT execution_id FROM sessions WHERE id = ?", {id});
  if (!row) return fail(ApiError::database("fetch session failed: " + row.error().message));
  if (!*row) return fail(ApiError::not_found(fmt::format("session not found: {}", id)));
  auto execution_id = (*row)->text("execution_id");
  if (!execution_id) return fail(ApiError::database("fetch session failed: " + execution_id.error().message));
  return std::move(*execution_id);
}

Result<std::vector<Session>> find_recoverable(Conn& c, std::int64_t max_recovery_attempts, std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    // Resuming needs both the agent session id and the working directory, so both are required
    // here.
    return stale_query(b, fmt::format("s.agent_session_id IS NOT NULL AND s.cwd IS NOT NULL AND "
                                      "s.recovery_attempts < ? AND {}",
                                      kResumable));
  });
  return fetch_sessions(c, sql, {max_recovery_attempts, cutoff, cutoff}, "find recoverable sessions");
}

Result<std::vector<Session>> find_over_budget(Conn& c, std::int64_t max_recovery_attempts, std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    // The second alternative matches the working roots that find_stale_roots_with_work takes while
    // under budget; at or over budget they are returned here instead.
    return stale_query(b, fmt::format("(s.agent_session_id IS NOT NULL OR (s.status = 'working' AND "
                                      "s.parent_session_id IS NULL AND EXISTS (SELECT 1 FROM task_queue t WHERE "
                                      "t.session_id = s.id))) AND s.recovery_attempts >= ? AND {}",
                                      kResumable));
  });
  return fetch_sessions(c, sql, {max_recovery_attempts, cutoff, cutoff}, "find over-budget sessions");
}

Result<std::vector<Session>> find_stale_non_resumable(Conn& c, std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return stale_query(b,
                       "(a.agent_type NOT IN ('claude_sdk', 'copilot_sdk') OR a.deleted_at IS NOT NULL OR "
                       "(s.status = 'working' AND s.agent_session_id IS NULL AND s.parent_session_id IS NOT NULL))");
  });
  // There is no budget placeholder here, so only the two cut-offs are bound.
  return fetch_sessions(c, sql, {cutoff, cutoff}, "find stale non-resumable sessions");
}

Result<std::vector<Session>> find_stale_roots_with_work(Conn& c, std::int64_t max_recovery_attempts,
                                                        std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return stale_query(b, fmt::format("s.status = 'working' AND s.parent_session_id IS NULL AND s.agent_session_id "
                                      "IS NULL AND s.recovery_attempts < ? AND {} AND EXISTS (SELECT 1 FROM "
                                      "task_queue t WHERE t.session_id = s.id)",
                                      kResumable));
  });
  return fetch_sessions(c, sql, {max_recovery_attempts, cutoff, cutoff}, "find stale roots with work");
}

Result<bool> requeue_stale_root(Conn& c, std::string_view id, std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "UPDATE sessions SET status = 'submitted', recovery_attempts = recovery_attempts + 1, updated_at = "
        "CURRENT_TIMESTAMP, completed_at = NULL, worker_id = '' WHERE id = ? AND status = 'working' AND "
        "parent_session_id IS NULL "
        "AND agent_session_id IS NULL AND last_progress_at < ?{} AND EXISTS (SELECT 1 FROM task_queue t WHERE "
        "t.session_id = ?)",
        cast(b));
  });
  // The conditions are checked again against the row, with id bound for the row and for the task
  // subquery; worker_id is emptied and completed_at cleared as the root becomes claimable again.
  auto changed = c.execute(sql, {id, cutoff, id});
  if (!changed) return fail(ApiError::database("requeue stale root failed: " + changed.error().message));
  // When the root moved on, no task is touched.
  if (*changed == 0) return false;
  // Every task of the session, handed out or not, becomes waiting again, which find_assignable
  // needs before it picks the session. A failure here comes after the session update has already
  // been applied within the caller's transaction.
  auto reset = c.execute("UPDATE task_queue SET handed_out_at = NULL, received_at = NULL WHERE session_id = ?", {id});
  if (!reset) return fail(ApiError::database("requeue stale root failed: " + reset.error().message));
  return true;
}

Result<void> increment_recovery_attempts(Conn& c, std::string_view id) {
  // Sessions in other statuses and unknown ids change nothing, and the call still succeeds.
  auto changed = c.execute(
      "UPDATE sessions SET recovery_attempts = recovery_attempts + 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND status IN ('working', 'input-required')",
      {id});
  if (!changed) return fail(ApiError::database("increment recovery_attempts failed: " + changed.error().message));
  return {};
}

}  // namespace scheduler::db::sessions
