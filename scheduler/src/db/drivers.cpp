/*
 * Decodes driver rows and reads one driver by id. get_by_id builds a per-backend query with
 * formatted timestamp columns and hands the row to driver_from_row, which the drivers listing
 * reuses.
 */
#include "db/drivers.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::drivers {

Result<Driver> driver_from_row(const Row& row) {
  Driver driver;
  // The individual reads ignore their results. finish is what turns the collected reads into a
  // Driver or an error.
  decode::Reader read(row);
  read("id", driver.id);
  read("name", driver.name);
  read("platform", driver.platform);
  read("config", driver.config);
  read("created_at", driver.created_at);
  read("updated_at", driver.updated_at);
  return read.finish(std::move(driver));
}

Result<Driver> get_by_id(Conn& c, std::string_view id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format("SELECT id, name, platform, config, {} as created_at, {} as updated_at FROM drivers WHERE id = ?",
                       pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {id});
  if (!row) return fail(helpers::map_fetch_error("driver", id, std::move(row).error()));
  return driver_from_row(*row);
}

}  // namespace scheduler::db::drivers
