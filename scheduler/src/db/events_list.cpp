/*
 * Lists one execution's whole event log. It uses the same columns and decoder as list_since but
 * has no lower id bound, and a single row that fails to decode fails the entire listing.
 */
#include "db/events_list.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::events {

Result<std::vector<Event>> list_by_execution(Conn& c, std::string_view execution_id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events "
        "WHERE execution_id = ? ORDER BY id ASC",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  auto rows = c.fetch_all(sql, {execution_id});
  if (!rows) return fail(ApiError::database("list events failed: " + rows.error().message));
  return decode::all(*rows, event_from_row);
}

}  // namespace scheduler::db::events
