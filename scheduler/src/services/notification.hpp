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

// Sends the notice of a stored event once the connection's transaction
// commits (at once outside a transaction). Nobody listening is fine.
void announce_after_commit(db::Conn& c, const app::EventSender& events, std::string execution_id,
                           std::int64_t event_id);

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
