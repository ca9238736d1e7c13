#include "db/agents.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::agents {

Result<Agent> agent_from_row(const Row& row) {
  auto id = decode::text(row, "id");
  if (!id) return fail(id.error());
  auto name = decode::text(row, "name");
  if (!name) return fail(name.error());
  auto description = decode::opt_text(row, "description");
  if (!description) return fail(description.error());
  auto agent_type = decode::text(row, "agent_type");
  if (!agent_type) return fail(agent_type.error());
  auto driver_id = decode::opt_text(row, "driver_id");
  if (!driver_id) return fail(driver_id.error());
  auto config = decode::text(row, "config");
  if (!config) return fail(config.error());
  auto sandbox_config = decode::opt_text(row, "sandbox_config");
  if (!sandbox_config) return fail(sandbox_config.error());
  auto system_prompt = decode::opt_text(row, "system_prompt");
  if (!system_prompt) return fail(system_prompt.error());
  const bool enabled = helpers::get_bool(row, "enabled");
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  auto updated_at = helpers::parse_timestamp(row, "updated_at");
  if (!updated_at) return fail(updated_at.error());

  return Agent{
      .id = std::move(*id),
      .name = std::move(*name),
      .description = std::move(*description),
      .agent_type = std::move(*agent_type),
      .driver_id = std::move(*driver_id),
      .config = std::move(*config),
      .sandbox_config = std::move(*sandbox_config),
      .system_prompt = std::move(*system_prompt),
      .enabled = enabled,
      .created_at = *created_at,
      .updated_at = *updated_at,
  };
}

Result<Agent> get_by_id(Conn& c, std::string_view id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, description, agent_type, driver_id, config, sandbox_config, system_prompt, "
        "enabled, {} as created_at, {} as updated_at FROM agents WHERE id = ? AND deleted_at IS NULL",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {id});
  if (!row) return fail(helpers::map_fetch_error("agent", id, std::move(row).error()));
  return agent_from_row(*row);
}

}  // namespace scheduler::db::agents
