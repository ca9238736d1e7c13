/*
 * Decodes config rows and reads one entry by name. get selects the timestamps through
 * pool::ts_expr for the backend, and config_from_row turns their text into UtcTime values.
 */
#include "db/config.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::config {

Result<ConfigEntry> config_from_row(const Row& row) {
  // The timestamps are read as text first and parsed after the other columns,
  // with messages of their own.
  ConfigEntry entry;
  std::string created_at_text;
  std::string updated_at_text;
  decode::Reader read(row);
  read("created_at", created_at_text);
  read("updated_at", updated_at_text);
  read("name", entry.name);
  read("value", entry.value);
  // A missing or mistyped column is reported before any timestamp is parsed.
  if (read.error()) return fail(*read.error());

  // parse_rfc3339 reports its failure as text, which is appended to the Database message.
  auto created_at = support::parse_rfc3339(created_at_text);
  if (!created_at) return fail(ApiError::database("parse created_at timestamp failed: " + created_at.error()));
  auto updated_at = support::parse_rfc3339(updated_at_text);
  if (!updated_at) return fail(ApiError::database("parse updated_at timestamp failed: " + updated_at.error()));
  // The entry is filled only after both parses succeed, so a failure never returns a partly set
  // entry.
  entry.created_at = *created_at;
  entry.updated_at = *updated_at;
  return entry;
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
