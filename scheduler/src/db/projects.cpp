#include "db/projects.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::projects {

Result<Project> project_from_row(const Row& row) {
  auto id = decode::text(row, "id");
  if (!id) return fail(id.error());
  auto name = decode::text(row, "name");
  if (!name) return fail(name.error());
  auto path = decode::text(row, "path");
  if (!path) return fail(path.error());
  auto settings = decode::text(row, "settings");
  if (!settings) return fail(settings.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  auto updated_at = helpers::parse_timestamp(row, "updated_at");
  if (!updated_at) return fail(updated_at.error());
  return Project{
      .id = std::move(*id),
      .name = std::move(*name),
      .path = std::move(*path),
      .settings = std::move(*settings),
      .created_at = *created_at,
      .updated_at = *updated_at,
  };
}

Result<Project> get_by_id(Conn& c, std::string_view id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, path, settings, {} as created_at, {} as updated_at FROM projects "
        "WHERE id = ? AND deleted_at IS NULL",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {id});
  if (!row) return fail(helpers::map_fetch_error("project", id, std::move(row).error()));
  return project_from_row(*row);
}

}  // namespace scheduler::db::projects
