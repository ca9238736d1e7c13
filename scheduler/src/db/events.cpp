/*
 * Stores and reads execution events on a connection the caller supplies. Both inserts use
 * RETURNING id to get the new id in the same statement. The de-duplicating insert relies on a
 * unique key over (session_id, msg_seq), so a repeated message returns no row. list_since,
 * together with event_from_row, serves replay from a known id, with timestamps rendered per
 * backend.
 */
#include "db/events.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::events {

Result<Event> event_from_row(const Row& row) {
  Event event;
  decode::Reader read(row);
  read("id", event.id);
  read("execution_id", event.execution_id);
  read("session_id", event.session_id);
  read("event_type", event.event_type);
  read("payload", event.payload);
  read("msg_seq", event.msg_seq);
  read("created_at", event.created_at);
  return read.finish(std::move(event));
}

Result<std::int64_t> insert_event(Conn& c, std::string_view execution_id, std::optional<std::string_view> session_id,
                                  std::string_view event_type, std::string_view payload) {
  auto row = c.fetch_one(
      "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES (?, ?, ?, ?) RETURNING id",
      {execution_id, session_id, event_type, payload});
  if (!row) return fail(ApiError::database("insert event failed: " + row.error().message));
  // Reading the id can fail after the row is already written. Whether that row stays then depends
  // on the caller's transaction.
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
  // No returned row means ON CONFLICT skipped the insert. The empty optional reports that
  // duplicate instead of an error.
  if (!row->has_value()) return std::optional<std::int64_t>{};
  auto id = (*row)->i64("id");
  if (!id) return fail(ApiError::database("get id failed: " + id.error().message));
  return std::optional<std::int64_t>{*id};
}

Result<std::vector<Event>> list_since(Conn& c, std::string_view execution_id, std::int64_t after_id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events "
        "WHERE execution_id = ? AND id > CAST(? AS BIGINT) ORDER BY id ASC",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  // after_id is compared through CAST(? AS BIGINT). With after_id 5 and stored ids 3, 6 and 9, the
  // result is 6 then 9.
  auto rows = c.fetch_all(sql, {execution_id, after_id});
  if (!rows) return fail(ApiError::database("list events since failed: " + rows.error().message));
  return decode::all(*rows, event_from_row);
}

}  // namespace scheduler::db::events
