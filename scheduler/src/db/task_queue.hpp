#pragma once

// The statements of the task queue and their error texts. The handle with the
// notifier that wakes waiting workers is queue::TaskQueue (queue/task_queue.hpp):
// code that inserts task rows must wake it once the rows are committed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::task_queue {

// What a pop hands out: the row's ids and its parsed payload (no row id).
struct QueuedTask {
  std::string execution_id;
  std::string session_id;
  nlohmann::json task_payload;
};

// Inserts one task row with the payload as compact JSON. Wakes nobody: see
// queue::enqueue. Failures: Database "serialize task_payload failed: {}" or
// "insert task_queue failed: {execution_id}/{session_id}: {}".
Result<void> enqueue(Conn& c, std::string_view execution_id, std::string_view session_id,
                     const nlohmann::json& task_payload);

// Takes the oldest task of the session (queued_at, then id) and deletes its
// row; a task is handed out by at most one pop, also when pops race. The pop is
// a transaction of its own (a savepoint inside a caller's transaction, and the
// row leaves when that commits). Nothing when the session has no task. On any
// failure the row stays queued.
Result<std::optional<QueuedTask>> pop_by_session(Conn& c, std::string_view session_id);

// Whether the session has a queued task (its payload is not read).
Result<bool> has_task_for_session(Conn& c, std::string_view session_id);

// Removes every queued task of the session; returns how many. Wakes nobody.
Result<std::uint64_t> delete_by_session(Conn& c, std::string_view session_id);

// The number of queued tasks of all sessions.
Result<std::int64_t> count(Conn& c);

// The conversions the pop applies to the columns of the row it took.
Result<std::string> map_execution_id_error(DbResult<std::string> value);
Result<std::string> map_session_id_error(DbResult<std::string> value);
Result<std::string> map_task_payload_error(DbResult<std::string> value);
// `parsed` is the payload parsed as one JSON value, or the parser's message.
Result<nlohmann::json> decode_task_payload(std::expected<nlohmann::json, std::string> parsed);

}  // namespace scheduler::db::task_queue
