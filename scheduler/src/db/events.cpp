#include "db/events.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::events {

Result<Event> event_from_row(const Row& row) {
  auto id = decode::i64(row, "id");
  if (!id) return fail(id.error());
  auto execution_id = decode::text(row, "execution_id");
  if (!execution_id) return fail(execution_id.error());
  auto session_id = decode::opt_text(row, "session_id");
  if (!session_id) return fail(session_id.error());
  auto event_type = decode::text(row, "event_type");
  if (!event_type) return fail(event_type.error());
  auto payload = decode::text(row, "payload");
  if (!payload) return fail(payload.error());
  auto msg_seq = row.opt_i64("msg_seq");
  if (!msg_seq) return fail(decode::column_error("msg_seq", msg_seq.error()));
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());

  Event e;
  e.id = *id;
  e.execution_id = std::move(*execution_id);
  e.session_id = std::move(*session_id);
  e.event_type = std::move(*event_type);
  e.payload = std::move(*payload);
  e.msg_seq = *msg_seq;
  e.created_at = *created_at;
  return e;
}

Result<std::int64_t> insert_event(Conn& c, std::string_view execution_id, std::optional<std::string_view> session_id,
                                  std::string_view event_type, std::string_view payload) {
  auto row = c.fetch_one(
      "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES (?, ?, ?, ?) RETURNING id",
      {execution_id, session_id, event_type, payload});
  if (!row) return fail(ApiError::database("insert event failed: " + row.error().message));
  auto id = row->i64("id");
  if (!id) return fail(ApiError::database("get id failed: " + id.error().message));
  return *id;
}

Result<std::optional<std::int64_t>> insert_event_dedup(Conn& c, std::string_view execution_id,
                                                       std::string_view session_id, std::string_view event_type,
                                                       std::string_view payload, std::int64_t msg_seq) {
  auto row = c.fetch_optional(
      "INSERT INTO events (execution_id, session_id, event_type, payload, msg_seq) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (session_id, msg_seq) DO NOTHING RETURNING id",
      {execution_id, session_id, event_type, payload, msg_seq});
  if (!row) return fail(ApiError::database("insert event dedup failed: " + row.error().message));
  if (!row->has_value()) return std::optional<std::int64_t>{};
  auto id = (*row)->i64("id");
  if (!id) return fail(ApiError::database("get id failed: " + id.error().message));
  return std::optional<std::int64_t>{*id};
}

Result<std::vector<Event>> list_since(Conn& c, std::string_view execution_id, std::int64_t after_id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events "
        "WHERE execution_id = ? AND id > ? ORDER BY id ASC",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  auto rows = c.fetch_all(sql, {execution_id, after_id});
  if (!rows) return fail(ApiError::database("list events since failed: " + rows.error().message));
  return decode::all(*rows, event_from_row);
}

}  // namespace scheduler::db::events
