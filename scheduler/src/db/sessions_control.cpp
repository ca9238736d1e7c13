/*
 * Gathers session, execution, event and manual-recovery statements that run on a caller's
 * connection. Session listings share one column list with session_from_row's names and cache their
 * text per backend and per call site. The status reads in both sessions and executions take a row
 * lock on PostgreSQL only. executions::move_status combines such a locked read with
 * update_status_cas. The manual_recovery steps are single statements whose changed-row counts tell
 * the caller whether its compare-and-set won.
 */
#include "db/sessions_control.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/executions.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db {

namespace {

// `prefix` is repeated through the {0} placeholder before every plain column, so the same list
// works for a bare table and for the aliased "s." in the subtree join.
std::string session_columns(DbBackend b, std::string_view prefix) {
  return fmt::format(
      "{0}id, {0}execution_id, {0}parent_session_id, {0}agent_id, {0}agent_session_id, {0}cwd, "
      "{0}worktree_path, {0}base_commit_sha, {0}status, {0}metadata, {0}slug, {0}recovery_attempts, "
      "{1} as created_at, {2} as updated_at, {3} as completed_at, {4} as last_progress_at",
      prefix, pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt),
      pool::ts_expr(b, TimestampColumn::CompletedAt), pool::ts_expr(b, TimestampColumn::LastProgressAt));
}

std::string event_select(DbBackend b, std::string_view where) {
  return fmt::format(
      "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events {}",
      pool::ts_expr(b, TimestampColumn::CreatedAt), where);
}

}  // namespace

namespace sessions {

Result<std::vector<Session>> list_subtree(Conn& c, std::string_view root_id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    // The recursive part starts from the row with root_id and keeps adding sessions whose parent
    // is already in the set. The outer join then fetches full columns for every collected id. An
    // unknown root yields no rows.
    return fmt::format(
        "WITH RECURSIVE subtree AS (SELECT id FROM sessions WHERE id = ? UNION ALL SELECT s.id FROM sessions s "
        "INNER JOIN subtree st ON s.parent_session_id = st.id ) SELECT {} FROM sessions s INNER JOIN subtree st "
        "ON s.id = st.id ORDER BY s.created_at ASC",
        session_columns(b, "s."));
  });
  auto rows = c.fetch_all(sql, {root_id});
  if (!rows) return fail(ApiError::database("get subtree failed: " + rows.error().message));
  return decode::all(*rows, session_from_row);
}

Result<std::vector<Session>> list_filtered(Conn& c, const std::optional<std::string>& status,
                                           const std::optional<std::string>& execution_id) {
  // One text per combination of filters, so placeholders and values always
  // match in number and order.
  const int shape = (status ? 1 : 0) | (execution_id ? 2 : 0);
  static constexpr std::string_view kWhere[] = {
      "WHERE 1=1 ORDER BY created_at ASC",
      "WHERE 1=1 AND status = ? ORDER BY created_at ASC",
      "WHERE 1=1 AND execution_id = ? ORDER BY created_at ASC",
      "WHERE 1=1 AND status = ? AND execution_id = ? ORDER BY created_at ASC",
  };
  const std::string& sql = [&]() -> const std::string& {
    const DbBackend b = c.backend();
    auto build = [](DbBackend backend, std::string_view where) {
      return fmt::format("SELECT {} FROM sessions {}", session_columns(backend, ""), where);
    };
    switch (shape) {
      // Each case passes its own lambda type to per_backend, so each of the four WHERE shapes
      // keeps a separate cached pair of texts rather than sharing the first one built.
      case 0: return decode::per_backend(b, [&](DbBackend x) { return build(x, kWhere[0]); });
      case 1: return decode::per_backend(b, [&](DbBackend x) { return build(x, kWhere[1]); });
      case 2: return decode::per_backend(b, [&](DbBackend x) { return build(x, kWhere[2]); });
      default: return decode::per_backend(b, [&](DbBackend x) { return build(x, kWhere[3]); });
    }
  }();
  std::vector<Param> params;
  if (status) params.emplace_back(*status);
  // The values are pushed in the same order as the placeholders in kWhere[3], with status first
  // and execution_id second.
  if (execution_id) params.emplace_back(*execution_id);
  auto rows = c.fetch_all(sql, Params(params));
  if (!rows) return fail(ApiError::database("list sessions failed: " + rows.error().message));
  return decode::all(*rows, session_from_row);
}

Result<std::optional<std::string>> lock_status(Conn& c, std::string_view id) {
  // Without a locking clause on SQLite, the caller's transaction alone keeps the status from
  // moving before the caller's write.
  const std::string_view sql = c.backend() == DbBackend::Postgres
                                   ? "SELECT status FROM sessions WHERE id = ? FOR UPDATE"
                                   : "SELECT status FROM sessions WHERE id = ?";
  auto row = c.fetch_optional(sql, {id});
  if (!row) return fail(ApiError::database("fetch session failed: " + row.error().message));
  if (!*row) return std::optional<std::string>{};
  auto status = (*row)->text("status");
  if (!status) return fail(ApiError::database("fetch session failed: " + status.error().message));
  return std::optional<std::string>{std::move(*status)};
}

Result<void> record_stop_request(Conn& c, std::string_view id) {
  // The changed-row count is ignored, so an unknown id succeeds silently.
  auto changed = c.execute("UPDATE sessions SET stop_requested_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  if (!changed) return fail(ApiError::database("record stop request failed: " + changed.error().message));
  return {};
}

Result<void> clear_stop_request(Conn& c, std::string_view id) {
  // The IS NOT NULL guard makes clearing an absent request a no-op rather than a write.
  auto changed = c.execute(
      "UPDATE sessions SET stop_requested_at = NULL WHERE id = ? AND stop_requested_at IS NOT NULL", {id});
  if (!changed) return fail(ApiError::database("clear stop request failed: " + changed.error().message));
  return {};
}

Result<bool> stopped_before_claim(Conn& c, std::string_view id) {
  auto row = c.fetch_optional(
      "SELECT payload FROM events WHERE session_id = ? AND event_type = 'state_change' ORDER BY id DESC LIMIT 1", {id});
  if (!row) return fail(ApiError::database("read last state_change failed: " + row.error().message));
  if (!*row) return false;
  auto text = (*row)->text("payload");
  if (!text) return fail(ApiError::database("read last state_change failed: " + text.error().message));
  // Parsing does not throw. Text that is not JSON, or that is not an object, makes both checks
  // below false, so the answer is false rather than an error.
  const auto payload = nlohmann::json::parse(*text, nullptr, false);
  auto is = [&](const char* key, std::string_view want) {
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  // True only for a submitted to input-required change that is the session's latest state_change.
  // No state_change at all also gives false.
  return is("from", "submitted") && is("to", "input-required");
}

Result<std::vector<std::string>> list_stop_requests(Conn& c) {
  auto rows =
      c.fetch_all("SELECT id FROM sessions WHERE status = 'working' AND stop_requested_at IS NOT NULL ORDER BY id");
  if (!rows) return fail(ApiError::database("list stop requests failed: " + rows.error().message));
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const Row& row : *rows) {
    auto id = row.text("id");
    if (!id) return fail(ApiError::database("list stop requests failed: " + id.error().message));
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<bool> clear_worktree_path(Conn& c, std::string_view id) {
  // Only ended sessions lose their worktree_path. A live or unknown session leaves the count at 0,
  // and the method returns false.
  auto changed = c.execute(
      "UPDATE sessions SET worktree_path = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status IN "
      "('completed', 'failed', 'canceled')",
      {id});
  if (!changed) return fail(ApiError::database("clear worktree_path failed: " + changed.error().message));
  return *changed > 0;
}

}  // namespace sessions

namespace executions {

Result<std::optional<std::string>> lock_status(Conn& c, std::string_view id, RowLock lock) {
  std::string_view sql = "SELECT status FROM executions WHERE id = ?";
  if (c.backend() == DbBackend::Postgres) {
    // On PostgreSQL, FOR NO KEY UPDATE blocks other writers of the row until the transaction ends.
    // FOR KEY SHARE only keeps the row from being deleted or having its key changed, so plain
    // updates by others still go through.
    sql = lock == RowLock::Update ? "SELECT status FROM executions WHERE id = ? FOR NO KEY UPDATE"
                                  : "SELECT status FROM executions WHERE id = ? FOR KEY SHARE";
  }
  auto row = c.fetch_optional(sql, {id});
  if (!row) return fail(ApiError::database("fetch execution failed: " + row.error().message));
  if (!*row) return std::optional<std::string>{};
  auto status = (*row)->text("status");
  if (!status) return fail(ApiError::database("fetch execution failed: " + status.error().message));
  return std::optional<std::string>{std::move(*status)};
}

Result<StatusMove> move_status(Conn& c, std::string_view id, std::string_view new_status,
                               std::span<const std::string_view> accepted) {
  // SQLite's transactions hold the write lock from their start; PostgreSQL
  // needs the row lock so nobody moves the row between the read and the
  // write. Only the status changes, so the lock leaves alone the inserts that
  // merely point to the row (events, sessions, tasks): a transaction that
  // holds one of its sessions and stores an event is never made to wait here.
  const std::string_view sql = c.backend() == DbBackend::Postgres
                                   ? "SELECT status FROM executions WHERE id = ? FOR NO KEY UPDATE"
                                   : "SELECT status FROM executions WHERE id = ?";
  auto row = c.fetch_optional(sql, {id});
  if (!row) return fail(ApiError::database("CAS update execution status failed: " + row.error().message));
  if (!*row) return StatusMove{CasOutcome::NotFound, {}};
  auto status = (*row)->text("status");
  if (!status) return fail(ApiError::database("CAS update execution status failed: " + status.error().message));
  // The current status is checked against every accepted value. An empty `accepted` therefore
  // always yields Conflict, with the status that was read.
  if (std::find(accepted.begin(), accepted.end(), std::string_view(*status)) == accepted.end()) {
    return StatusMove{CasOutcome::Conflict, std::move(*status)};
  }
  const std::string_view from = *status;
  // The CAS expects exactly the status just read, so the write applies only if the row still holds
  // it.
  auto outcome = update_status_cas(c, id, new_status, {from});
  if (!outcome) return fail(std::move(outcome).error());
  // Example: with accepted {"working"} and a working row, the CAS from "working" runs and its
  // outcome is returned with "working" as the previous status.
  return StatusMove{*outcome, std::move(*status)};
}

}  // namespace executions

namespace events {

Result<std::vector<Event>> list_by_session(Conn& c, std::string_view session_id) {
  const std::string& sql = decode::per_backend(
      c.backend(), [](DbBackend b) { return event_select(b, "WHERE session_id = ? ORDER BY id ASC"); });
  auto rows = c.fetch_all(sql, {session_id});
  if (!rows) return fail(ApiError::database("list events failed: " + rows.error().message));
  return decode::all(*rows, event_from_row);
}

Result<std::vector<Event>> list_messages_by_session(Conn& c, std::string_view session_id,
                                                    std::optional<std::int64_t> since_id) {
  DbResult<std::vector<Row>> rows;
  // since_id is exclusive: only messages with a larger event id are returned. The CAST gives the
  // placeholder an integer type on both backends.
  if (since_id) {
    const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
      return event_select(b,
                          "WHERE session_id = ? AND event_type = 'message' AND id > CAST(? AS BIGINT) ORDER BY id ASC");
    });
    rows = c.fetch_all(sql, {session_id, *since_id});
  } else {
    const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
      return event_select(b, "WHERE session_id = ? AND event_type = 'message' ORDER BY id ASC");
    });
    rows = c.fetch_all(sql, {session_id});
  }
  if (!rows) return fail(ApiError::database("list messages by session failed: " + rows.error().message));
  return decode::all(*rows, event_from_row);
}

}  // namespace events

}  // namespace scheduler::db

namespace scheduler::db::manual_recovery {

Result<bool> claim_session(Conn& c, std::string_view session_id) {
  // The status = 'failed' guard makes this a compare-and-set, so of two concurrent recoveries of
  // one session only one gets true.
  auto changed = c.execute(
      "UPDATE sessions SET status = 'submitted', recovery_attempts = 0, updated_at = CURRENT_TIMESTAMP, "
      "completed_at = NULL, worker_id = '' WHERE id = ? AND status = 'failed'",
      {session_id});
  if (!changed) return fail(ApiError::database("CAS recovery claim failed: " + changed.error().message));
  return *changed > 0;
}

Result<std::optional<std::string>> execution_status(Conn& c, std::string_view execution_id) {
  // On PostgreSQL the execution row stays locked until the caller's transaction ends. None means
  // no execution has the id.
  const std::string_view sql = c.backend() == DbBackend::Postgres
                                   ? "SELECT status FROM executions WHERE id = ? FOR UPDATE"
                                   : "SELECT status FROM executions WHERE id = ?";
  auto row = c.fetch_optional(sql, {execution_id});
  if (!row) return fail(ApiError::database("execution re-check failed: " + row.error().message));
  if (!*row) return std::optional<std::string>{};
  auto status = (*row)->text("status");
  if (!status) return fail(ApiError::database("execution re-check failed: " + status.error().message));
  return std::optional<std::string>{std::move(*status)};
}

Result<std::uint64_t> drain_tasks(Conn& c, std::string_view session_id) {
  // Every queued task of the session is deleted, handed out or waiting. The count of deleted rows
  // is returned.
  auto deleted = c.execute("DELETE FROM task_queue WHERE session_id = ?", {session_id});
  if (!deleted) return fail(ApiError::database("drain stale tasks failed: " + deleted.error().message));
  return *deleted;
}

Result<void> queue_task(Conn& c, std::string_view execution_id, std::string_view session_id,
                        std::string_view payload) {
  auto inserted = c.execute("INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES (?, ?, ?)",
                            {execution_id, session_id, payload});
  if (!inserted) return fail(ApiError::database("recovery task_queue insert failed: " + inserted.error().message));
  return {};
}

Result<bool> reopen_execution(Conn& c, std::string_view execution_id) {
  // The compare-and-set succeeds only from 'failed', and it clears completed_at so that the
  // reopened execution no longer reads as ended.
  auto changed = c.execute(
      "UPDATE executions SET status = 'submitted', updated_at = CURRENT_TIMESTAMP, completed_at = NULL "
      "WHERE id = ? AND status = 'failed'",
      {execution_id});
  if (!changed) return fail(ApiError::database("execution CAS recovery failed: " + changed.error().message));
  return *changed > 0;
}

}  // namespace scheduler::db::manual_recovery
