#include "db/config.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::config {

Result<ConfigEntry> config_from_row(const Row& row) {
  auto created_at_text = decode::text(row, "created_at");
  if (!created_at_text) return fail(created_at_text.error());
  auto updated_at_text = decode::text(row, "updated_at");
  if (!updated_at_text) return fail(updated_at_text.error());
  auto name = decode::text(row, "name");
  if (!name) return fail(name.error());
  auto value = decode::text(row, "value");
  if (!value) return fail(value.error());

  auto created_at = support::parse_rfc3339(*created_at_text);
  if (!created_at) return fail(ApiError::database("parse created_at timestamp failed: " + created_at.error()));
  auto updated_at = support::parse_rfc3339(*updated_at_text);
  if (!updated_at) return fail(ApiError::database("parse updated_at timestamp failed: " + updated_at.error()));
  return ConfigEntry{
      .name = std::move(*name),
      .value = std::move(*value),
      .created_at = *created_at,
      .updated_at = *updated_at,
  };
}

Result<ConfigEntry> get(Conn& c, std::string_view name) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT name, value,\n"
        "       {} as created_at,\n"
        "       {} as updated_at\n"
        "FROM config WHERE name = ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {name});
  if (!row) return fail(helpers::map_fetch_error("config", name, std::move(row).error()));
  return config_from_row(*row);
}

}  // namespace scheduler::db::config
