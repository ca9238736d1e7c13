/*
 * Decodes agents rows and reads one agent that is not soft-deleted. get_by_id selects the columns
 * agent_from_row expects, with each timestamp rendered by pool::ts_expr for the connection's
 * backend.
 */
#include "db/agents.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::agents {

Result<Agent> agent_from_row(const Row& row) {
  Agent agent;
  decode::Reader read(row);
  read("id", agent.id);
  read("name", agent.name);
  read("description", agent.description);
  read("agent_type", agent.agent_type);
  read("driver_id", agent.driver_id);
  read("config", agent.config);
  read("sandbox_config", agent.sandbox_config);
  read("system_prompt", agent.system_prompt);
  agent.enabled = helpers::get_bool(row, "enabled");
  read("created_at", agent.created_at);
  read("updated_at", agent.updated_at);
  return read.finish(std::move(agent));
}

Result<Agent> get_by_id(Conn& c, std::string_view id) {
  // Only the timestamp expressions differ between backends; the lambda formats the statement for
  // one backend.
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, description, agent_type, driver_id, config, sandbox_config, system_prompt, "
        "enabled, {} as created_at, {} as updated_at FROM agents WHERE id = ? AND deleted_at IS NULL",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {id});
  // A soft-deleted agent fails the deleted_at IS NULL filter, so it reaches map_fetch_error as if
  // there were no row at all.
  if (!row) return fail(helpers::map_fetch_error("agent", id, std::move(row).error()));
  return agent_from_row(*row);
}

}  // namespace scheduler::db::agents
