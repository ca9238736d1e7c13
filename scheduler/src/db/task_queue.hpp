#pragma once

// The statements of the task queue and their error texts. The handle with the
// notifier that wakes waiting workers is queue::TaskQueue (queue/task_queue.hpp):
// code that inserts task rows must wake it once the rows are committed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::task_queue {

// What a pop hands out: the row's ids and its parsed payload; `id` is the
// row's own, never sent to a worker.
struct QueuedTask {
  std::string execution_id;
  std::string session_id;
  nlohmann::json task_payload;
  std::int64_t id = 0;
};

// Inserts one task row with the payload as compact JSON. Wakes nobody: see
// queue::enqueue. Failures: Database "serialize task_payload failed: {}" or
// "insert task_queue failed: {execution_id}/{session_id}: {}".
Result<void> enqueue(Conn& c, std::string_view execution_id, std::string_view session_id,
                     const nlohmann::json& task_payload);

// Takes the oldest waiting task of the session (queued_at, then id) and marks
// its row handed out; a task is handed out by at most one pop, also when pops
// race. The row stays stored until settle_turn or drop_handed_out removes it,
// so a task whose worker never ran it can still be carried by the session's
// resubmission. The pop is a transaction of its own (a savepoint inside a
// caller's transaction, and the mark holds when that commits). Nothing when
// the session has no waiting task. On any failure the row stays waiting.
Result<std::optional<QueuedTask>> pop_by_session(Conn& c, std::string_view session_id);

// Whether the session has a task waiting to be handed out (its payload is not read).
Result<bool> has_task_for_session(Conn& c, std::string_view session_id);

// The oldest task handed out for the session that its worker has not shown
// it holds: the answer that carried it was lost, so it is handed out again.
// Errors as the pop's.
Result<std::optional<QueuedTask>> unreceived(Conn& c, std::string_view session_id);

// The session's worker synced while holding it: every task handed out for
// the session so far has reached it. Failure: Database "mark tasks received failed: {}".
Result<void> mark_received(Conn& c, std::string_view session_id);

// The session's worker names the handed-out tasks it holds: those (of the
// session, handed out) are marked received; the others are not. Failure as
// the other mark_received.
Result<void> mark_received(Conn& c, std::string_view session_id, std::span<const std::int64_t> ids);

// Whether any of `ids` is a task of the session handed out and not yet
// settled; false for no ids. Failure: Database "read handed-out tasks failed: {}".
Result<bool> holds_any(Conn& c, std::string_view session_id, std::span<const std::int64_t> ids);

// A worker reported the end of a turn of the session and named the tasks it
// ran: those of the session that were handed out are done; a task of another
// session, one still waiting or one gone already is left alone. Returns how
// many rows left. Failure: Database "settle handed-out task failed: {}".
Result<std::uint64_t> settle_tasks(Conn& c, std::string_view session_id, std::span<const std::int64_t> ids);

// A worker reported the end of a turn of the session: the oldest task handed
// out for it (the one that turn ran) is done. Returns how many rows left (0 or 1).
// Failure: Database "settle handed-out task failed: {}".
Result<std::uint64_t> settle_turn(Conn& c, std::string_view session_id);

// Removes every task handed out for the session: its turns were stopped or
// the session ended. Failure: Database "settle handed-out task failed: {}".
Result<std::uint64_t> drop_handed_out(Conn& c, std::string_view session_id);

// Removes one handed-out task that was never delivered (its session ended or
// was stopped while it was being handed out). Failure as settle_turn.
Result<void> drop_task(Conn& c, std::int64_t id);

// Takes every task of the session, handed out or waiting, in queue order, and
// deletes the rows: what a session that is resubmitted has not yet run. A
// payload that is not JSON is dropped with its row.
// Failure: Database "take session tasks failed: {}" or the column errors of the pop.
Result<std::vector<QueuedTask>> take_all(Conn& c, std::string_view session_id);

// Removes every queued task of the session; returns how many. Wakes nobody.
Result<std::uint64_t> delete_by_session(Conn& c, std::string_view session_id);

// The number of waiting tasks of all sessions.
Result<std::int64_t> count(Conn& c);

// The conversions the pop applies to the columns of the row it took.
Result<std::string> map_execution_id_error(DbResult<std::string> value);
Result<std::string> map_session_id_error(DbResult<std::string> value);
Result<std::string> map_task_payload_error(DbResult<std::string> value);
// `parsed` is the payload parsed as one JSON value, or the parser's message.
Result<nlohmann::json> decode_task_payload(std::expected<nlohmann::json, std::string> parsed);

}  // namespace scheduler::db::task_queue
