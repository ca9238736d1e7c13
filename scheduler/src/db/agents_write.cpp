#include "db/agents_write.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/write_support.hpp"

namespace scheduler::db::agents_write {

// Runs the agents API's statements beyond the single read: a name-ordered listing decoded with
// agents::agent_from_row, an insert and a partial update that report a unique violation as
// Duplicate rather than an error, a count of unfinished sessions, and a guarded soft delete.
Result<std::vector<Agent>> list_live(Conn& c) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, description, agent_type, driver_id, config, sandbox_config, system_prompt, enabled, "
        "{} as created_at, {} as updated_at FROM agents WHERE deleted_at IS NULL ORDER BY name",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto rows = c.fetch_all(sql);
  if (!rows) return fail(ApiError::database("list agents failed: " + rows.error().message));
  return decode::all(*rows, agents::agent_from_row);
}

Result<WriteOutcome> insert(Conn& c, const NewAgent& a) {
  // Empty optional fields bind as NULL, because a Param built from an empty optional holds no
  // value.
  auto done = c.execute(
      "INSERT INTO agents (id, name, description, agent_type, driver_id, config, sandbox_config, system_prompt) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.name, a.description, a.agent_type, a.driver_id, a.config, a.sandbox_config, a.system_prompt});
  if (done) return WriteOutcome::Done;
  // The failed insert has already been noted on the connection, so inside a transaction it dooms
  // the current level unless the call runs in a savepoint.
  if (write_outcome::is_unique_violation(done.error())) return WriteOutcome::Duplicate;
  return fail(ApiError::database("create agent failed: " + done.error().message));
}

Result<WriteOutcome> update(Conn& c, std::string_view id, const AgentChanges& changes) {
  UpdateSet sets;
  sets.set_if("name", changes.name);
  sets.set_if("description", changes.description);
  sets.set_if("config", changes.config);
  sets.set_if("sandbox_config", changes.sandbox_config);
  sets.set_if("enabled", changes.enabled);
  sets.set_if("system_prompt", changes.system_prompt);
  // The id is bound after every SET value so that it fills the last placeholder, the one in WHERE
  // id = ?.
  sets.bind(id);

  auto changed =
      c.execute(fmt::format("UPDATE agents SET {} WHERE id = ? AND deleted_at IS NULL", sets.sql()), sets.params());
  if (!changed) {
    if (write_outcome::is_unique_violation(changed.error())) return WriteOutcome::Duplicate;
    return fail(ApiError::database("update agent failed: " + changed.error().message));
  }
  // Zero changed rows means no live agent has the id, for example one that is already
  // soft-deleted.
  return *changed == 0 ? WriteOutcome::NotFound : WriteOutcome::Done;
}

Result<std::int64_t> count_active_sessions(Conn& c, std::string_view id) {
  // A session whose status is NULL is not counted, since NULL NOT IN (...) is not true.
  return count_rows(c,
                    "SELECT COUNT(*) as cnt FROM sessions WHERE agent_id = ? "
                    "AND status NOT IN ('completed', 'failed', 'canceled')",
                    {id}, "count non-terminal sessions");
}

Result<bool> soft_delete(Conn& c, std::string_view id) {
  auto changed =
      c.execute("UPDATE agents SET deleted_at = CURRENT_TIMESTAMP WHERE id = ? AND deleted_at IS NULL", {id});
  if (!changed) return fail(ApiError::database("soft delete agent failed: " + changed.error().message));
  return *changed > 0;
}

}  // namespace scheduler::db::agents_write
