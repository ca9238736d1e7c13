#include "db/drivers.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::drivers {

Result<Driver> driver_from_row(const Row& row) {
  auto id = decode::text(row, "id");
  if (!id) return fail(id.error());
  auto name = decode::text(row, "name");
  if (!name) return fail(name.error());
  auto platform = decode::text(row, "platform");
  if (!platform) return fail(platform.error());
  auto config = decode::text(row, "config");
  if (!config) return fail(config.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  auto updated_at = helpers::parse_timestamp(row, "updated_at");
  if (!updated_at) return fail(updated_at.error());
  return Driver{
      .id = std::move(*id),
      .name = std::move(*name),
      .platform = std::move(*platform),
      .config = std::move(*config),
      .created_at = *created_at,
      .updated_at = *updated_at,
  };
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
