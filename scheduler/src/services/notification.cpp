#include "services/notification.hpp"

#include <utility>

#include "db/events.hpp"
#include "db/sessions.hpp"
#include "support/log.hpp"

namespace scheduler::services::notification {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string state_change_payload(std::string_view from, std::string_view to) {
  return compact(nlohmann::json{{"from", from}, {"to", to}});
}

void announce_after_commit(db::Conn& c, const app::EventSender& events, std::string execution_id,
                           std::int64_t event_id) {
  c.after_commit([events, execution_id = std::move(execution_id), event_id]() mutable {
    events.send(app::EventNotice{std::move(execution_id), event_id, std::nullopt});
  });
}

Result<std::int64_t> store_event(db::Conn& c, const app::EventSender& events, std::string_view execution_id,
                                 std::optional<std::string_view> session_id, std::string_view event_type,
                                 std::string_view payload) {
  auto id = db::events::insert_event(c, execution_id, session_id, event_type, payload);
  if (!id) return fail(std::move(id).error());
  announce_after_commit(c, events, std::string(execution_id), *id);
  return *id;
}

ApiError begin_failed(const db::DbError& e) { return ApiError::database("begin transaction failed: " + e.message); }
ApiError commit_failed(const db::DbError& e) { return ApiError::database("commit transaction failed: " + e.message); }

Result<bool> change_session_status(db::Conn& c, const app::EventSender& events, std::string_view log_target,
                                   std::string_view execution_id, std::string_view session_id,
                                   std::string_view from, std::string_view to) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(begin_failed(tx.error()));
  auto changed = db::sessions::update_status_if(c, session_id, to, from);
  if (!changed) return fail(std::move(changed).error());
  if (!*changed) {
    log::debug(log_target, "session status changed concurrently, change skipped",
               {{"session_id", session_id}, {"expected", from}, {"target", to}});
    return false;
  }
  auto event = store_event(c, events, execution_id, session_id, "state_change", state_change_payload(from, to));
  if (!event) return fail(std::move(event).error());
  if (auto done = tx->commit(); !done) return fail(commit_failed(done.error()));
  return true;
}

Result<db::executions::StatusMove> change_execution_status(db::Conn& c, const app::EventSender& events,
                                                           std::string_view execution_id, std::string_view to,
                                                           std::span<const std::string_view> accepted) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(begin_failed(tx.error()));
  auto move = db::executions::move_status(c, execution_id, to, accepted);
  if (!move) return fail(std::move(move).error());
  if (move->outcome != db::CasOutcome::Updated) return move;
  auto event =
      store_event(c, events, execution_id, std::nullopt, "state_change", state_change_payload(move->from, to));
  if (!event) return fail(std::move(event).error());
  if (auto done = tx->commit(); !done) return fail(commit_failed(done.error()));
  return move;
}

}  // namespace scheduler::services::notification
