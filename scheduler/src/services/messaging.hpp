#pragma once

// Giving a session its next piece of work: delivering a message (from the
// operator or from another session of the execution), moving an idle session
// back to "working", and the pending stop-turn requests that a new message or
// a worker's acknowledgement clears.
//
// A delivered message is stored as a "message" event of the receiving session
// whose payload is {"parts": [...], "role": "ROLE_USER"}: the caller's parts
// unchanged, followed, for a message from another session, by the sender data
// part {"data": {"name", "session_id", "type": "sender"}}. The task queued for
// the session's worker is {"message": {"parts": [...], "role": "ROLE_USER"}};
// for a message from another session its first text part starts with
// "[message from {name} · session {id}]\n\n" and the data part is left out.
// A session that no worker holds gets instead the task a worker starts it
// from (services/start_task.hpp), whose message ends with the same parts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/broadcast.hpp"
#include "app/state.hpp"
#include "db/conn.hpp"
#include "db/pool.hpp"
#include "db/sessions.hpp"
#include "queue/task_queue.hpp"
#include "support/error.hpp"

namespace scheduler::services::messaging {

// The session a message between sessions comes from.
struct MessageSender {
  std::string name;  // its hierarchical name
  std::string session_id;
};

struct DeliveryOutcome {
  // "working" after a successful delivery, except "submitted" for a session
  // that was stopped before any worker claimed it
  std::string session_status;
  std::string execution_status;  // as transition_to_working reports it
  std::int64_t event_id = 0;     // the stored "message" event
};

struct TransitionOutcome {
  std::string session_status;    // "working" when moved, else the status found
  std::string execution_status;  // the execution's status as far as this step knows it
  bool transitioned = false;     // the session was moved from "input-required"
};

// True when some part has content: a "text" member that is a string with
// something besides white space; failing a string "text", a non-empty string
// "raw"; failing a string "raw", a non-empty string "url". A blank "text" or
// an empty "raw" settles its part as empty. Non-object parts have nothing.
bool parts_have_content(std::span<const nlohmann::json> parts);

// Clears the session's pending stop-turn request; true when there was one.
bool take_stop_request(const app::StopRequests& pending_stops, std::string_view session_id);

// The one place where a stop ends because the worker's hold of the session
// ended (a resubmission, a recovery, a message that leaves an unclaimed
// session claimable): the turn it was meant for will not run again, and the
// next worker's first turn must not be stopped. Clears the stored request and,
// once the caller's transaction commits, the set's entry. Runs inside the
// transaction that makes the session "submitted", after its row was written:
// a stop racing with it either committed (and entered the set) before that
// write, or waits for the commit and finds the session "submitted".
// Failure: Database "clear stop request failed: {}".
Result<void> end_stop_request(db::Conn& c, const app::StopRequests& pending_stops, std::string_view session_id);

// {"data": {"name": ..., "session_id": ..., "type": "sender"}}
nlohmann::json sender_data_part(const MessageSender& sender);

// The parts of the queued task: the caller's parts, with the sender prefix
// applied when there is a sender (see the top of this file).
std::vector<nlohmann::json> task_parts(std::span<const nlohmann::json> parts,
                                       const std::optional<MessageSender>& sender);

// Moves a session that waits in "input-required" (as `session`, the row the
// caller read, says) to "working" with its state_change event in one
// transaction, records progress, and for a root session moves the execution
// from "submitted" or "input-required" to "working" with its own event (the
// "from" the status it left). A session in any other status is not touched:
// the outcome reports its status and the execution's. When the session has
// moved on since the caller read it, nothing is written and the outcome
// reports the status it has now, not transitioned.
// Failures: the repositories' errors; NotFound "execution not found: {}" when
// the execution is gone. What was committed before a failure stays.
Result<TransitionOutcome> transition_to_working(db::Conn& c, const app::EventSender& events,
                                                const db::Session& session);
boost::asio::awaitable<Result<TransitionOutcome>> transition_to_working(const db::DbPool& db,
                                                                        const app::EventSender& events,
                                                                        const db::Session& session);

// How a task given to a session treats a session that waits for input and
// that a worker holds.
enum class IdleSession {
  Wake,   // moved to "working" at once (a message, a child's turn-complete notice)
  Leave,  // left waiting: its worker's fetch of the task moves it
};

// What giving a session a task did.
struct TaskGiven {
  TransitionOutcome moved;  // "submitted" when it became claimable
  // No worker held the session (it was stopped before any claim): it is
  // claimable again, with the task a worker starts it from.
  bool claimable = false;
};

// Locks, in the caller's transaction, the session's execution and then its
// row, in the order that ending an execution takes them: the execution
// exclusively for a root (whose new task may move it), for a child with the
// lock that any insert pointing to it takes anyway. Returns the session's
// status as locked; nothing when the row is gone. REQUIRES: an open
// transaction on `c`. Failures: the repositories' errors.
Result<std::optional<std::string>> lock_for_task(db::Conn& c, const db::Session& session);

// The one way a session is given a user turn to run (`message`, an A2A
// message): a session that no worker holds (stopped before any worker
// claimed it) goes back to "submitted" (a root's execution too, from
// "input-required") and its pending stop ends, and the task queued is the one
// a worker starts it from: the agent's configuration, its agent session to
// resume, whatever it still had queued, then the message's parts. Any other
// session gets the message as a task of its own; one that waits for input is
// moved to "working" first under IdleSession::Wake (its pending stop cleared
// once the caller commits). `session` is the row with the status that
// lock_for_task found, in the caller's transaction, which the caller commits;
// the enqueue wakes the workers after that commit.
// Failures: the repositories' errors (for a session no worker holds,
// NotFound "agent not found: {id}" when its agent is gone).
Result<TaskGiven> give_task(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                            const app::StopRequests& pending_stops, const db::Session& session,
                            const nlohmann::json& message, IdleSession idle);

// A notice for session `session_id` (a child's turn ended, crashed or was
// ended): give_task in one transaction of its own, with the row locked.
// Failures: NotFound "session not found: {}" when the row is gone, those of
// give_task; nothing is queued then.
Result<TaskGiven> give_notice(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                              const app::StopRequests& pending_stops, std::string_view session_id,
                              const nlohmann::json& message, IdleSession idle);

// Delivers a message to `session` (the row the caller just read; the caller
// has checked that `parts` is non-empty and has content): stores and
// announces the "message" event, moves an idle session (and a root's
// execution) to "working", clears a pending stop of a session it moved, and
// queues the task, which wakes the workers' long-polls. An idle session that
// no worker holds (it was stopped before a claim) goes back to "submitted"
// instead (a root's execution too), with a task to start from, so that an
// idle worker claims it. All of it is one
// transaction that first locks the session's row (its execution before
// it) and decides by the status it finds there, so a delivery either happens
// whole or leaves nothing behind.
// Conflict "session cannot accept messages (current status: {})" for a session
// that is neither "working" nor "input-required", as read or as locked:
// nothing is written. NotFound "session not found: {}" when the row is gone.
// Other failures: the repositories' errors (for a session no worker holds,
// NotFound "agent not found: {id}" when its agent is gone), with nothing written.
boost::asio::awaitable<Result<DeliveryOutcome>> deliver_to_session(
    const db::DbPool& db, const queue::TaskQueue& queue, const app::EventSender& events,
    const app::StopRequests& pending_stops, const db::Session& session, std::vector<nlohmann::json> parts,
    std::optional<MessageSender> sender);

// The recipient of a message between sessions: the one session of the
// caller's execution whose hierarchical name is exactly `to` (byte for byte;
// the caller itself included), with the caller's own name.
// Failures: the listing's "list sessions failed: {}"; NotFound "session not
// found in execution: {caller}"; NotFound "no agent found with name: {to}";
// Conflict "ambiguous recipient: {n} sessions match name '{to}'"; the
// recipient's read.
struct Recipient {
  db::Session session;
  std::string caller_name;
};
Result<Recipient> resolve_recipient(db::Conn& c, std::string_view execution_id, std::string_view caller_session_id,
                                    std::string_view to);

}  // namespace scheduler::services::messaging
