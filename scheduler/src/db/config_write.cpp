/*
 * Lists every configuration entry through config_from_row, and creates or replaces one entry with
 * a single upsert statement.
 */
#include "db/config_write.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::config_write {

Result<std::vector<ConfigEntry>> list(Conn& c) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format("SELECT name, value, {} as created_at, {} as updated_at FROM config ORDER BY name",
                       pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto rows = c.fetch_all(sql);
  if (!rows) return fail(ApiError::database("list config failed: " + rows.error().message));
  return decode::all(*rows, config::config_from_row);
}

// ON CONFLICT (name) needs a unique constraint on name. EXCLUDED.value is the value the insert
// tried to write, and created_at is left out of the update, so it keeps its first value.
Result<void> upsert(Conn& c, std::string_view name, std::string_view value) {
  // One statement, so concurrent sets of one name both succeed and the last wins.
  auto done = c.execute(
      "INSERT INTO config (name, value, created_at, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
      "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP",
      {name, value});
  if (!done) return fail(ApiError::database("upsert config failed: " + done.error().message));
  // An empty Result<void> means the statement succeeded; inside a transaction the value is stored
  // only when that transaction commits.
  return {};
}

}  // namespace scheduler::db::config_write
