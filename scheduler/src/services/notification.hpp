#pragma once

// Recording status changes and announcing stored events.
//
// Every status change of a session or an execution is stored together with
// its "state_change" event in one transaction, and the event is announced on
// the broadcast only once that transaction has committed: a listener never
// hears of a change that was rolled back, and no stored change lacks its
// event. The functions below take the connection of the caller's `db.run`
// step; called inside the caller's own transaction they join it (as a
// savepoint) and their notices wait for its commit.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/broadcast.hpp"
#include "db/conn.hpp"
#include "db/sessions_control.hpp"
#include "support/error.hpp"

namespace scheduler::services::notification {

// {"from":from,"to":to} as compact JSON text.
std::string state_change_payload(std::string_view from, std::string_view to);

// A JSON value as compact text; invalid UTF-8 is replaced, never thrown on.
std::string compact(const nlohmann::json& value);

// Sends the notice of a stored event, with its stored row, once the
// connection's transaction commits (at once outside a transaction); `write`
// is the event's write, begun before its INSERT and marked inserted here.
// Nobody listening is fine. The row is left out (streams then read the
// table) when no stream of the execution is open, when it cannot be read
// back, or when its payload is too large to keep in the broadcast.
void announce_after_commit(db::Conn& c, const app::EventSender& events, app::EventWrite write,
                           std::string_view execution_id, std::int64_t event_id);

// Stores one event of `execution_id` through `insert` and announces it as
// above. `insert` runs the INSERT and returns a result holding the new id,
// or, for a write stored once per (session, msg_seq), an optional id that is
// empty when the event was there before: nothing is announced then. Returns
// what `insert` returned.
template <class Insert>
auto record_event(db::Conn& c, const app::EventSender& events, std::string_view execution_id, Insert&& insert)
    -> std::invoke_result_t<Insert&> {
  app::EventWrite write = events.begin_write(std::string(execution_id));
  auto id = insert();
  if (id) {
    if (const std::optional<std::int64_t> stored = *id) {
      announce_after_commit(c, events, std::move(write), execution_id, *stored);
    }
  }
  return id;
}

// Stores an event and announces it after commit; returns its id.
// Failure: the error of db::events::insert_event.
Result<std::int64_t> store_event(db::Conn& c, const app::EventSender& events, std::string_view execution_id,
                                 std::optional<std::string_view> session_id, std::string_view event_type,
                                 std::string_view payload);

// Moves a session from `from` (the status its caller read) to `to` together
// with its state_change event {"from","to"}, in one transaction. False when
// the session had moved on meanwhile (or is terminal): nothing is written and
// the lost race is logged at debug under `log_target`.
Result<bool> change_session_status(db::Conn& c, const app::EventSender& events, std::string_view log_target,
                                   std::string_view execution_id, std::string_view session_id,
                                   std::string_view from, std::string_view to);

// Moves an execution to `to` when its status is one of `accepted`, together
// with its execution-level state_change event naming the status it really
// left, in one transaction. The outcome says what happened; only Updated
// writes anything.
Result<db::executions::StatusMove> change_execution_status(db::Conn& c, const app::EventSender& events,
                                                           std::string_view execution_id, std::string_view to,
                                                           std::span<const std::string_view> accepted);
inline Result<db::executions::StatusMove> change_execution_status(
    db::Conn& c, const app::EventSender& events, std::string_view execution_id, std::string_view to,
    std::initializer_list<std::string_view> accepted) {
  return change_execution_status(c, events, execution_id, to,
                                 std::span<const std::string_view>(accepted.begin(), accepted.size()));
}

// Database "begin transaction failed: {}" / "commit transaction failed: {}".
ApiError begin_failed(const db::DbError& e);
ApiError commit_failed(const db::DbError& e);

}  // namespace scheduler::services::notification
