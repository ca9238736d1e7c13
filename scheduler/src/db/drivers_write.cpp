/*
 * Runs the drivers API's statements on a connection the caller supplies: the name-ordered listing,
 * the platform check, insert, partial update, the count of agents that reference a driver, and
 * delete. Unique-key failures on insert and update come back as WriteOutcome::Duplicate rather
 * than as errors. The listing decodes its rows with drivers::driver_from_row.
 */
#include "db/drivers_write.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/write_support.hpp"

namespace scheduler::db::drivers_write {

Result<std::vector<Driver>> list(Conn& c) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, platform, config, {} as created_at, {} as updated_at FROM drivers ORDER BY name",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto rows = c.fetch_all(sql);
  if (!rows) return fail(ApiError::database("list drivers failed: " + rows.error().message));
  return decode::all(*rows, drivers::driver_from_row);
}

bool platform_taken(Conn& c, std::string_view platform) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, platform, config, {} as created_at, {} as updated_at FROM drivers WHERE platform = ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  // A fetch error and an absent row both give false. Only a returned row counts as taken, and its
  // columns are never decoded.
  auto row = c.fetch_optional(sql, {platform});
  return row.has_value() && row->has_value();
}

Result<WriteOutcome> insert(Conn& c, const NewDriver& driver) {
  auto done = c.execute("INSERT INTO drivers (id, name, platform, config) VALUES (?, ?, ?, ?)",
                        {driver.id, driver.name, driver.platform, driver.config});
  if (done) return WriteOutcome::Done;
  if (write_outcome::is_unique_violation(done.error())) return WriteOutcome::Duplicate;
  return fail(ApiError::database("create driver failed: " + done.error().message));
}

Result<WriteOutcome> update(Conn& c, std::string_view id, const std::optional<std::string>& name,
                            const std::optional<std::string>& config) {
  // Returning before the statement is built avoids an UPDATE with an empty SET list, which would
  // not be valid SQL.
  if (!name && !config) return WriteOutcome::Done;
  UpdateSet sets;
  sets.set_if("name", name);
  sets.set_if("config", config);
  // The id is bound after the set values, to match the single trailing placeholder in WHERE id =
  // ?.
  sets.bind(id);
  auto changed = c.execute(fmt::format("UPDATE drivers SET {} WHERE id = ?", sets.sql()), sets.params());
  if (!changed) {
    if (write_outcome::is_unique_violation(changed.error())) return WriteOutcome::Duplicate;
    return fail(ApiError::database("update driver failed: " + changed.error().message));
  }
  // Zero affected rows means the WHERE matched no driver.
  return *changed == 0 ? WriteOutcome::NotFound : WriteOutcome::Done;
}

Result<std::int64_t> count_agents(Conn& c, std::string_view id) {
  return count_rows(c, "SELECT COUNT(*) as cnt FROM agents WHERE driver_id = ?", {id}, "count agents by driver");
}

Result<bool> remove(Conn& c, std::string_view id) {
  auto deleted = c.execute("DELETE FROM drivers WHERE id = ?", {id});
  if (!deleted) return fail(ApiError::database("delete driver failed: " + deleted.error().message));
  return *deleted > 0;
}

}  // namespace scheduler::db::drivers_write
