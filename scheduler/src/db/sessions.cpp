/*
 * Implements the shared session operations on one connection. Reads build their statement once per
 * backend from select_sessions and decode each row with session_from_row. Every path that ends a
 * session removes the tasks handed out for it with drop_handed_out_of_ended. It does so only after
 * its own UPDATE changed the row, and on the same connection, so the delete joins whatever
 * transaction the caller opened. cutoff_text renders the time text that try_claim_for_failure
 * compares against stored timestamps.
 */
#include "db/sessions.hpp"

#include <chrono>

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/status.hpp"

namespace scheduler::db::sessions {

namespace {

// Each timestamp goes through pool::ts_expr and is aliased back to its plain column name, which is
// the name session_from_row reads. `tail` is appended as given, so it carries the WHERE and ORDER
// BY.
std::string select_sessions(DbBackend b, std::string_view tail) {
  return fmt::format(
      "SELECT id, execution_id, parent_session_id, agent_id, agent_session_id, cwd, worktree_path, "
      "base_commit_sha, status, metadata, slug, recovery_attempts, {} as created_at, {} as updated_at, "
      "{} as completed_at, {} as last_progress_at FROM sessions {}",
      pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt),
      pool::ts_expr(b, TimestampColumn::CompletedAt), pool::ts_expr(b, TimestampColumn::LastProgressAt), tail);
}

// `what` prefixes both error messages, so a failed query and an unreadable slug column report
// under the same name.
Result<std::vector<std::string>> slug_list(Conn& c, std::string_view sql, std::string_view key,
                                           std::string_view what) {
  auto rows = c.fetch_all(sql, {key});
  if (!rows) return fail(ApiError::database(fmt::format("{} failed: {}", what, rows.error().message)));
  std::vector<std::string> slugs;
  slugs.reserve(rows->size());
  for (const Row& row : *rows) {
    auto slug = row.text("slug");
    if (!slug) return fail(ApiError::database(fmt::format("{} failed: {}", what, slug.error().message)));
    slugs.push_back(std::move(*slug));
  }
  return slugs;
}

// A session that ends takes the tasks handed out for it along, in the
// transaction of its end: no turn of it is reported any more that would
// settle them, and no resubmission carries them. Its waiting tasks stay.
Result<void> drop_handed_out_of_ended(Conn& c, std::string_view id) {
  // Only rows with handed_out_at set are deleted; tasks still waiting in the queue for the session
  // survive the end.
  auto dropped = c.execute("DELETE FROM task_queue WHERE session_id = ? AND handed_out_at IS NOT NULL", {id});
  if (!dropped) {
    return fail(ApiError::database("drop handed-out tasks of an ended session failed: " + dropped.error().message));
  }
  return {};
}

}  // namespace

Result<Session> session_from_row(const Row& row) {
  Session session;
  decode::Reader read(row);
  read("id", session.id);
  read("execution_id", session.execution_id);
  read("parent_session_id", session.parent_session_id);
  read("agent_id", session.agent_id);
  read("agent_session_id", session.agent_session_id);
  read("cwd", session.cwd);
  read("worktree_path", session.worktree_path);
  read("base_commit_sha", session.base_commit_sha);
  read("status", session.status);
  read("metadata", session.metadata);
  read("slug", session.slug);
  read("recovery_attempts", session.recovery_attempts);
  read("created_at", session.created_at);
  read("updated_at", session.updated_at);
  // completed_at is read outside the Reader with the optional-timestamp helper, so it never
  // becomes the first failure that finish reports.
  session.completed_at = helpers::parse_optional_timestamp(row, "completed_at");
  read("last_progress_at", session.last_progress_at);
  // A failure in any column read above returns that error instead of a partly filled Session.
  return read.finish(std::move(session));
}

Result<Session> get_by_id(Conn& c, std::string_view id) {
  const std::string& sql =
      decode::per_backend(c.backend(), [](DbBackend b) { return select_sessions(b, "WHERE id = ?"); });
  auto row = c.fetch_one(sql, {id});
  // map_fetch_error turns the fetch failure into either NotFound or Database, as get_by_id's
  // contract states.
  if (!row) return fail(helpers::map_fetch_error("session", id, std::move(row).error()));
  return session_from_row(*row);
}

Result<std::vector<Session>> list_by_execution(Conn& c, std::string_view execution_id) {
  const std::string& sql = decode::per_backend(
      c.backend(), [](DbBackend b) { return select_sessions(b, "WHERE execution_id = ? ORDER BY created_at ASC"); });
  auto rows = c.fetch_all(sql, {execution_id});
  if (!rows) return fail(ApiError::database("list sessions failed: " + rows.error().message));
  return decode::all(*rows, session_from_row);
}

Result<void> update_status(Conn& c, std::string_view id, std::string_view status) {
  // Both texts clear stop_requested_at, so any status write also withdraws a pending stop request.
  const std::string_view sql =
      is_terminal_status(status)
          ? "UPDATE sessions SET status = ?, updated_at = CURRENT_TIMESTAMP, completed_at = CURRENT_TIMESTAMP, "
            "stop_requested_at = NULL WHERE id = ?"
          : "UPDATE sessions SET status = ?, updated_at = CURRENT_TIMESTAMP, completed_at = NULL, stop_requested_at = "
            "NULL WHERE id = ?";
  auto changed = c.execute(sql, {status, id});
  if (!changed) return fail(ApiError::database("update session status failed: " + changed.error().message));
  // A zero count means no row has the id, because this UPDATE has no condition on the current
  // status.
  if (*changed == 0) return fail(ApiError::not_found(fmt::format("session not found: {}", id)));
  // The removal comes after the status write succeeded, so an unknown id never deletes tasks.
  if (is_terminal_status(status)) return drop_handed_out_of_ended(c, id);
  return {};
}

Result<bool> update_status_if(Conn& c, std::string_view id, std::string_view new_status,
                              std::string_view expected_status) {
  // The terminal guard keeps an ended session ended even when a caller expects
  // a terminal status: reopening a session is the recovery's own statement.
  const std::string_view sql =
      is_terminal_status(new_status)
          ? "UPDATE sessions SET status = ?, updated_at = CURRENT_TIMESTAMP, completed_at = CURRENT_TIMESTAMP, "
            "stop_requested_at = NULL WHERE id = ? AND status = ? AND status NOT IN ('completed', 'failed', 'canceled')"
          : "UPDATE sessions SET status = ?, updated_at = CURRENT_TIMESTAMP, completed_at = NULL, stop_requested_at = "
            "NULL WHERE id = ? AND status = ? AND status NOT IN ('completed', 'failed', 'canceled')";
  auto changed = c.execute(sql, {new_status, id, expected_status});
  if (!changed) {
    return fail(ApiError::database("conditional update session status failed: " + changed.error().message));
  }
  // Tasks are dropped only when this call made the change. Example: expected "working" and new
  // "completed" on a working row changes one row and drops its handed-out tasks; on an already
  // completed row it changes nothing and returns false.
  if (*changed > 0 && is_terminal_status(new_status)) {
    if (auto dropped = drop_handed_out_of_ended(c, id); !dropped) return fail(std::move(dropped).error());
  }
  return *changed > 0;
}

std::string cutoff_text(DbBackend backend, support::UtcTime cutoff) {
  using namespace std::chrono;
  // The time is split into a calendar day and a time of day with microsecond precision. Example: a
  // time of day of 13:05:07.250000 renders as "... 13:05:07" on SQLite and as "...
  // 13:05:07.250000+00" on PostgreSQL.
  const auto day = floor<days>(cutoff);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{cutoff - day};
  const std::string whole = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                        tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (backend == DbBackend::Sqlite) return whole;
  return fmt::format("{}.{:06}+00", whole, tod.subseconds().count());
}

Result<bool> try_claim_for_failure(Conn& c, std::string_view id, std::string_view cutoff) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    // On PostgreSQL the bound text is cast to timestamptz so that the comparison is between
    // timestamps. On SQLite the text is compared as it stands, which is why cutoff_text matches
    // the stored form there.
    const std::string_view cast = b == DbBackend::Postgres ? "::timestamptz" : "";
    return fmt::format(
        "UPDATE sessions SET status = 'failed', updated_at = CURRENT_TIMESTAMP, completed_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND status IN ('working', 'input-required') AND ( (status = 'working' AND last_progress_at "
        "< ?{}) OR (status = 'input-required' AND updated_at < ?{}) )",
        cast, cast);
  });
  // The cut-off is bound twice, once for each placeholder: one for the working branch and one for
  // the input-required branch.
  auto changed = c.execute(sql, {id, cutoff, cutoff});
  if (!changed) return fail(ApiError::database("try_claim_for_failure failed: " + changed.error().message));
  // A session that is no longer stale at the moment of the write fails no condition of the WHERE
  // clause, changes no row and keeps its tasks.
  if (*changed > 0) {
    if (auto dropped = drop_handed_out_of_ended(c, id); !dropped) return fail(std::move(dropped).error());
  }
  return *changed > 0;
}

Result<void> touch_last_progress(Conn& c, std::string_view id) {
  // The changed-row count is not checked, so an unknown id succeeds without writing anything.
  auto changed = c.execute(
      "UPDATE sessions SET last_progress_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  if (!changed) return fail(ApiError::database("touch last_progress_at failed: " + changed.error().message));
  return {};
}

Result<std::vector<std::string>> sibling_slugs(Conn& c, std::string_view parent_session_id) {
  // Children with an empty slug are filtered out in SQL, so the list holds only real slugs.
  return slug_list(c, "SELECT slug FROM sessions WHERE parent_session_id = ? AND slug != ''", parent_session_id,
                   "sibling slugs query");
}

Result<std::vector<std::string>> root_slugs(Conn& c, std::string_view execution_id) {
  return slug_list(c, "SELECT slug FROM sessions WHERE execution_id = ? AND parent_session_id IS NULL AND slug != ''",
                   execution_id, "root slugs query");
}

}  // namespace scheduler::db::sessions
