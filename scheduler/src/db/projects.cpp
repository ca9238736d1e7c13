/*
 * Decodes project rows and reads one live project, selecting the timestamp columns through an
 * expression chosen per backend.
 */
#include "db/projects.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::projects {

Result<Project> project_from_row(const Row& row) {
  Project project;
  decode::Reader read(row);
  read("id", project.id);
  read("name", project.name);
  read("path", project.path);
  read("settings", project.settings);
  read("created_at", project.created_at);
  read("updated_at", project.updated_at);
  return read.finish(std::move(project));
}

Result<Project> get_by_id(Conn& c, std::string_view id) {
  // The SQL depends only on the backend, so per_backend builds it from pool::ts_expr for each
  // timestamp column.
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, path, settings, {} as created_at, {} as updated_at FROM projects "
        "WHERE id = ? AND deleted_at IS NULL",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {id});
  // map_fetch_error turns the fetch failure into the API error, which is NotFound when there is no
  // row, as the header states.
  if (!row) return fail(helpers::map_fetch_error("project", id, std::move(row).error()));
  return project_from_row(*row);
}

}  // namespace scheduler::db::projects
