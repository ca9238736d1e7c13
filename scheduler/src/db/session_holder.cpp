/*
 * Decides which worker holds a session and records that worker's heartbeat. claimed_by compares
 * the stored worker_id with the asking worker's id, and holds adds the status rule on top of it.
 * holder_view reads one row and applies both. touch_if_held repeats the rule inside its own
 * UPDATE, so the heartbeat needs no prior read.
 */
#include "db/session_holder.hpp"

#include "db/status.hpp"

namespace scheduler::db::sessions {

namespace {

// A named worker matches only its own stored id, and a worker without an id matches only a NULL
// worker_id. Example: stored "w1" with no asking id gives false, and a NULL stored id with asking
// id "w1" also gives false.
bool claimed_by(const std::optional<std::string>& stored, std::optional<std::string_view> worker) {
  if (!worker) return !stored.has_value();
  return stored && *stored == *worker;
}

}  // namespace

bool holds(std::string_view status, const std::optional<std::string>& stored,
           std::optional<std::string_view> worker) {
  // An ended or "submitted" session has no holder, whatever worker_id still says.
  if (is_terminal_status(status) || status == "submitted") return false;
  return claimed_by(stored, worker);
}

Result<std::optional<HolderView>> holder_view(Conn& c, std::string_view id, std::optional<std::string_view> worker,
                                              bool lock) {
  // Only PostgreSQL gets FOR UPDATE, so on SQLite the lock flag changes nothing in the statement.
  const bool row_lock = lock && c.backend() == DbBackend::Postgres;
  auto row = c.fetch_optional(row_lock ? "SELECT execution_id, status, worker_id FROM sessions WHERE id = ? FOR UPDATE"
                                       : "SELECT execution_id, status, worker_id FROM sessions WHERE id = ?",
                              {id});
  if (!row) return fail(ApiError::database("fetch session failed: " + row.error().message));
  if (!*row) return std::optional<HolderView>{};
  auto execution_id = (*row)->text("execution_id");
  if (!execution_id) return fail(ApiError::database("fetch session failed: " + execution_id.error().message));
  auto status = (*row)->text("status");
  if (!status) return fail(ApiError::database("fetch session failed: " + status.error().message));
  auto stored = (*row)->opt_text("worker_id");
  if (!stored) return fail(ApiError::database("fetch session failed: " + stored.error().message));
  const bool held = holds(*status, *stored, worker);
  // Computed apart from held so that a caller can tell a lost claim from a session that merely
  // ended.
  const bool claimed = claimed_by(*stored, worker);
  return std::optional<HolderView>{HolderView{std::move(*execution_id), std::move(*status), held, claimed}};
}

Result<bool> touch_if_held(Conn& c, std::string_view id, std::optional<std::string_view> worker) {
  // An ended session is touched as before: its worker is told to let it go
  // by the long-poll or the fetch, as ever.
  auto changed =
      worker ? c.execute("UPDATE sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = ? AND (status IN ('completed', "
                         "'failed', 'canceled') OR (status <> 'submitted' AND worker_id = ?))",
                         {id, *worker})
             : c.execute("UPDATE sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = ? AND (status IN ('completed', "
                         "'failed', 'canceled') OR (status <> 'submitted' AND worker_id IS NULL))",
                         {id});
  if (!changed) return fail(ApiError::database("touch updated_at failed: " + changed.error().message));
  // The WHERE clause admits ended sessions, and otherwise applies claimed_by's rule to
  // non-submitted ones, so false covers both an unknown id and a session held by another worker.
  return *changed > 0;
}

}  // namespace scheduler::db::sessions
