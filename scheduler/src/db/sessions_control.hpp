#pragma once

// Statements behind the operations that steer sessions from outside their
// turn (stop, cancel, complete, cascades, worktree clean-up, message history):
// reading a session's subtree, moving an execution with the status it left
// known exactly, and the session-scoped event reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/events.hpp"
#include "db/sessions.hpp"
#include "db/status.hpp"
#include "support/error.hpp"

namespace scheduler::db::sessions {

// The session and every descendant reached through parent links (whatever
// their status), oldest created first; empty when the root does not exist.
// Failure: Database "get subtree failed: {}", or the row decoder's error.
Result<std::vector<Session>> list_subtree(Conn& c, std::string_view root_id);

// The sessions matching the filters (each applied only when given, compared
// exactly), oldest created first. Failure: Database "list sessions failed: {}".
Result<std::vector<Session>> list_filtered(Conn& c, const std::optional<std::string>& status,
                                           const std::optional<std::string>& execution_id);

// The session's status with its row locked until the transaction ends (on
// PostgreSQL; SQLite's transactions lock the database from their start), so
// a conditional write that follows cannot lose a race. Nothing when no row
// has the id. REQUIRES: an open transaction on `c`.
// Failure: Database "fetch session failed: {}".
Result<std::optional<std::string>> lock_status(Conn& c, std::string_view id);

// Records that a stop of the session's turn was asked, so that it outlives
// the process: it holds until the session's status next changes (every
// status write clears it). Failure: Database "record stop request failed: {}".
Result<void> record_stop_request(Conn& c, std::string_view id);

// Forgets the session's stop request: the worker has settled the turn.
// Failure: Database "clear stop request failed: {}".
Result<void> clear_stop_request(Conn& c, std::string_view id);

// Whether the session waits for input without ever having been claimed since
// it was last made claimable: its last status change is the stop of an
// unclaimed session ("submitted" to "input-required"), so no worker holds it.
// Every status change is stored with its event, and the changes of one
// session are serialised by its row, so the last event is the last change.
// Failure: Database "read last state_change failed: {}".
Result<bool> stopped_before_claim(Conn& c, std::string_view id);

// The "working" sessions whose stop request still holds, for a server that
// starts to ask their workers again. Failure: Database "list stop requests failed: {}".
Result<std::vector<std::string>> list_stop_requests(Conn& c);

// Forgets the worktree of a session that has ended. False when no row changed
// (no such session, or it is no longer terminal). Failure: Database
// "clear worktree_path failed: {}".
Result<bool> clear_worktree_path(Conn& c, std::string_view id);

}  // namespace scheduler::db::sessions

namespace scheduler::db::executions {

// How lock_status holds the execution's row.
enum class RowLock {
  Update,    // for a transaction that may change the row's status; inserts
             // that only point to the row still pass
  KeyShare,  // no more than every insert that points to the row holds
             // anyway, taken early to keep an execution-then-session order
};

// The execution's status with its row locked until the transaction ends (on
// PostgreSQL; SQLite's transactions lock the database from their start).
// Nothing when no row has the id. REQUIRES: an open transaction on `c`.
// Failure: Database "fetch execution failed: {}".
Result<std::optional<std::string>> lock_status(Conn& c, std::string_view id, RowLock lock = RowLock::Update);

// The result of move_status: what happened and the status the row had when
// the move was decided (the status it left when `outcome` is Updated).
struct StatusMove {
  CasOutcome outcome = CasOutcome::NotFound;
  std::string from;  // empty for NotFound
};

// Moves the execution to `new_status` when its current status is one of
// `accepted`, and reports which status it left, so the state_change event
// names the real one even when several were accepted. The row is locked
// between the read and the write.
// REQUIRES: an open transaction on `c`.
// Failure: Database "CAS update execution status failed: {}".
Result<StatusMove> move_status(Conn& c, std::string_view id, std::string_view new_status,
                               std::span<const std::string_view> accepted);
inline Result<StatusMove> move_status(Conn& c, std::string_view id, std::string_view new_status,
                                      std::initializer_list<std::string_view> accepted) {
  return move_status(c, id, new_status, std::span<const std::string_view>(accepted.begin(), accepted.size()));
}

}  // namespace scheduler::db::executions

namespace scheduler::db::events {

// Every event stored for the session (any type), in id order. Failure:
// Database "list events failed: {}", or the decoder's error.
Result<std::vector<Event>> list_by_session(Conn& c, std::string_view session_id);

// The session's "message" events with an id above `since_id` (all of them
// without one), in id order. Failure: Database "list messages by session
// failed: {}", or the decoder's error.
Result<std::vector<Event>> list_messages_by_session(Conn& c, std::string_view session_id,
                                                    std::optional<std::int64_t> since_id);

}  // namespace scheduler::db::events

namespace scheduler::db::manual_recovery {

// The statements of an operator's recovery of a failed session, each meant to
// run inside the recovery's one transaction.

// Puts the session back among the submitted ones with a fresh recovery budget,
// only while it is "failed". False when it is not (any more).
// Failure: Database "CAS recovery claim failed: {}".
Result<bool> claim_session(Conn& c, std::string_view session_id);

// The execution's status with its row locked (PostgreSQL) until the
// transaction ends; nothing for no row. Failure: Database "execution re-check failed: {}".
Result<std::optional<std::string>> execution_status(Conn& c, std::string_view execution_id);

// Removes the session's queued tasks. Failure: Database "drain stale tasks failed: {}".
Result<std::uint64_t> drain_tasks(Conn& c, std::string_view session_id);

// Queues the recovery task (payload as JSON text); wakes nobody.
// Failure: Database "recovery task_queue insert failed: {}".
Result<void> queue_task(Conn& c, std::string_view execution_id, std::string_view session_id,
                        std::string_view payload);

// Moves the execution from "failed" back to "submitted". False when it is not
// "failed" (any more). Failure: Database "execution CAS recovery failed: {}".
Result<bool> reopen_execution(Conn& c, std::string_view execution_id);

}  // namespace scheduler::db::manual_recovery
