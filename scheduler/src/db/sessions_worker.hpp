#pragma once

// The session statements of the worker protocol and of the liveness scan:
// finding and claiming a submitted session for an idle worker, the worker's
// heartbeat and agent session id, and the stale-session queries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/sessions.hpp"
#include "support/error.hpp"

namespace scheduler::db::sessions {

// The oldest "submitted" session that has a task waiting (creation time in
// whole seconds, then id) and that no other transaction has locked, locked on
// PostgreSQL until the caller's transaction ends.
// REQUIRES: run inside the claim's transaction.
// Failure: Database "find assignable session failed: {}".
Result<std::optional<Session>> find_assignable(Conn& c);

// Moves the session from "submitted" to "working" (stamping updated_at and
// last_progress_at) for the worker `worker` (none: a worker that sent no id),
// which holds it from now on; true when this call moved it. Only one of the
// workers that claim one session at once moves it, whether or not it was
// found locked. Failure: Database "claim assignable session failed: {}".
Result<bool> claim_assignable(Conn& c, std::string_view id, std::optional<std::string_view> worker = std::nullopt);

// "submitted" sessions, untouched since the cut-off, of executions that have
// not ended, with no task at all (waiting or handed out): no worker will ever
// claim them. Failure: Database "find taskless submitted sessions failed: {}".
Result<std::vector<Session>> find_taskless_submitted(Conn& c, std::string_view cutoff);

// Fails such a session, only while it still is one; true when this call did.
// Failure: Database "fail taskless submitted session failed: {}".
Result<bool> fail_taskless_submitted(Conn& c, std::string_view id, std::string_view cutoff);

// Stores the agent platform's session id. NotFound "session not found: {id}"
// when no row has the id; Database "update agent_session_id failed: {}".
Result<void> update_agent_session_id(Conn& c, std::string_view id, std::string_view agent_session_id);

// The highest msg_seq stored for the session's events (0 when none), read
// through the (session_id, msg_seq) index without loading the events.
// NotFound "session not found: {id}" when no session has the id; Database
// "highest msg_seq failed: {}".
Result<std::int64_t> highest_msg_seq(Conn& c, std::string_view id);

// The worker's heartbeat: stamps updated_at only. An unknown id changes
// nothing and succeeds. Failure: Database "touch updated_at failed: {}".
Result<void> touch_updated_at(Conn& c, std::string_view id);

// The execution of a session, for the hot path of the event intake.
// NotFound "session not found: {id}"; Database "fetch session failed: {}".
Result<std::string> execution_id_of(Conn& c, std::string_view id);

// Stale sessions for a cut-off rendered by cutoff_text: "working" with
// last_progress_at before it, or "input-required" with updated_at before it,
// of executions that have not ended. Rows come unordered.

// Resumable agent ("claude_sdk", "copilot_sdk", not deleted), with an agent
// session id and a working directory, under the recovery budget.
// Failure: Database "find recoverable sessions failed: {}".
Result<std::vector<Session>> find_recoverable(Conn& c, std::int64_t max_recovery_attempts, std::string_view cutoff);

// Resumable agent with an agent session id, or a "working" root without one
// that has work queued, at or over the budget (a working directory is not
// required). Failure: Database "find over-budget sessions failed: {}".
Result<std::vector<Session>> find_over_budget(Conn& c, std::int64_t max_recovery_attempts, std::string_view cutoff);

// Sessions that cannot be resumed: the agent's type is not resumable or the
// agent is deleted, or the session is a "working" child without an agent
// session id (its worker never reported one, so there is nothing to resume;
// left out, it would stay "working" for ever). A root in that state is left
// to the execution reconciliation, which lets an idle one wait for input. Failure: Database "find stale non-resumable sessions failed: {}".
Result<std::vector<Session>> find_stale_non_resumable(Conn& c, std::string_view cutoff);

// Stale "working" roots of a resumable agent without an agent session id that
// still have work queued (waiting, or handed to a worker that is gone), under
// the recovery budget: no worker will ever take that work from them, and with
// it queued the reconciliation does not let them wait for input either.
// Failure: Database "find stale roots with work failed: {}".
Result<std::vector<Session>> find_stale_roots_with_work(Conn& c, std::int64_t max_recovery_attempts,
                                                        std::string_view cutoff);

// Moves such a root back to "submitted", counting a recovery attempt, and
// makes every task of it waiting again (in its queue order), so the next
// claim starts the agent afresh on them. False when the root moved on, made
// progress or lost its work since it was read. Run inside a transaction.
// Failure: Database "requeue stale root failed: {}".
Result<bool> requeue_stale_root(Conn& c, std::string_view id, std::string_view cutoff);

// Counts one more recovery attempt of a "working" or "input-required" session.
// Failure: Database "increment recovery_attempts failed: {}".
Result<void> increment_recovery_attempts(Conn& c, std::string_view id);

}  // namespace scheduler::db::sessions
