#pragma once

// Sessions: the row record, its decoder, and the session operations shared
// across the server: reads, status writes (plain and conditional), the stale
// failure claim, the progress touch and the slug lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::sessions {

struct Session {
  std::string id;
  std::string execution_id;
  std::optional<std::string> parent_session_id;  // empty for the root session
  std::string agent_id;
  std::optional<std::string> agent_session_id;  // the agent platform's own id, once reported
  std::optional<std::string> cwd;
  std::optional<std::string> worktree_path;
  std::optional<std::string> base_commit_sha;
  std::string status;
  std::string metadata;  // JSON text
  std::string slug;      // empty when the session has none
  std::int64_t recovery_attempts = 0;
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
  std::optional<support::UtcTime> completed_at;
  support::UtcTime last_progress_at{};
};

// Decodes a row holding every column of Session by name (the timestamps as
// RFC 3339 text).
Result<Session> session_from_row(const Row& row);

// NotFound "session not found: {id}", or Database "fetch session failed: {}".
Result<Session> get_by_id(Conn& c, std::string_view id);

// The execution's sessions, oldest first; empty for an unknown execution.
Result<std::vector<Session>> list_by_execution(Conn& c, std::string_view execution_id);

// Sets the status whatever it was: a terminal status stamps completed_at, any
// other clears it; a terminal status also removes the session's handed-out
// tasks (its waiting ones stay). NotFound "session not found: {id}" when no row has the id.
// A write that follows a read of the status belongs in update_status_if.
Result<void> update_status(Conn& c, std::string_view id, std::string_view status);

// Sets the status only while it is still `expected_status`, and never moves a
// session out of (or rewrites) a terminal status; a change to a terminal
// status removes the session's handed-out tasks too. Returns whether the row
// changed; false means the session moved on since it was read (or is gone):
// the caller skips its follow-up steps and logs the lost race at debug.
// Failure: Database "conditional update session status failed: {}".
Result<bool> update_status_if(Conn& c, std::string_view id, std::string_view new_status,
                              std::string_view expected_status);

// The cut-off form that compares with stored timestamps on this backend:
// "YYYY-MM-DD HH:MM:SS.ffffff+00" on PostgreSQL, "YYYY-MM-DD HH:MM:SS" on SQLite.
std::string cutoff_text(DbBackend backend, support::UtcTime cutoff);

// Fails the session if, at the moment of the write, it is "working" with its
// last progress strictly before the cut-off, or "input-required" with its last
// update strictly before it. `cutoff` is rendered by cutoff_text. True when this
// call failed the session; its handed-out tasks are then removed too.
Result<bool> try_claim_for_failure(Conn& c, std::string_view id, std::string_view cutoff);

// Records real progress (last_progress_at and updated_at). An unknown id writes
// nothing and succeeds.
Result<void> touch_last_progress(Conn& c, std::string_view id);

// The non-empty slugs of the session's children, any status.
Result<std::vector<std::string>> sibling_slugs(Conn& c, std::string_view parent_session_id);

// The non-empty slugs of the execution's root sessions, any status.
Result<std::vector<std::string>> root_slugs(Conn& c, std::string_view execution_id);

}  // namespace scheduler::db::sessions

namespace scheduler::db {
using sessions::Session;
}  // namespace scheduler::db
