#include "services/notification.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "db/events.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/sessions.hpp"
#include "support/log.hpp"

namespace scheduler::services::notification {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string state_change_payload(std::string_view from, std::string_view to) {
  return compact(nlohmann::json{{"from", from}, {"to", to}});
}

namespace {

constexpr std::string_view kTarget = "scheduler::services::notification";

// The broadcast keeps its last notices whether or not they were received, so
// the rows they carry are bounded: a larger event is announced without its
// row, and the streams read it from the table.
constexpr std::size_t kMaxCarriedPayload = 32 * 1024;

// The row as the table holds it now (created_at is the database's).
std::shared_ptr<const app::StoredEvent> read_back(db::Conn& c, std::int64_t event_id) {
  const std::string& sql = db::decode::per_backend(c.backend(), [](db::DbBackend b) {
    return fmt::format(
        "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events WHERE id = ?",
        db::pool::ts_expr(b, db::TimestampColumn::CreatedAt));
  });
  auto row = c.fetch_one(sql, {event_id});
  Result<db::Event> event = row ? db::events::event_from_row(*row)
                                : fail(ApiError::database("read stored event failed: " + row.error().message));
  if (!event) {
    log::warn(kTarget, "stored event not read back, announced without its row",
              {{"event_id", event_id}, {"error", event.error().display()}});
    return nullptr;
  }
  if (event->payload.size() > kMaxCarriedPayload) return nullptr;
  return std::make_shared<const app::StoredEvent>(std::move(*event));
}

}  // namespace

void announce_after_commit(db::Conn& c, const app::EventSender& events, app::EventWrite write,
                           std::string_view execution_id, std::int64_t event_id) {
  write.inserted(event_id);
  // With no stream of the execution open, the row is not read back: a stream
  // that opens before the commit reads the table in any case.
  app::EventNotice notice{.execution_id = std::string(execution_id),
                          .event_id = event_id,
                          .ephemeral = std::nullopt,
                          .stored = events.heard(execution_id) ? read_back(c, event_id) : nullptr};
  // Hooks are copied around, the write is not: it is shared, and dropping the
  // hook unsent (a rollback) closes it.
  c.after_commit([events, notice = std::move(notice),
                  write = std::make_shared<app::EventWrite>(std::move(write))]() mutable {
    events.send(std::move(notice), std::move(*write));
  });
}

Result<std::int64_t> store_event(db::Conn& c, const app::EventSender& events, std::string_view execution_id,
                                 std::optional<std::string_view> session_id, std::string_view event_type,
                                 std::string_view payload) {
  return record_event(c, events, execution_id,
                      [&] { return db::events::insert_event(c, execution_id, session_id, event_type, payload); });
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
