#include "db/agents_write.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::agents_write {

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
  auto done = c.execute(
      "INSERT INTO agents (id, name, description, agent_type, driver_id, config, sandbox_config, system_prompt) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.name, a.description, a.agent_type, a.driver_id, a.config, a.sandbox_config, a.system_prompt});
  if (done) return WriteOutcome::Done;
  if (write_outcome::is_unique_violation(done.error())) return WriteOutcome::Duplicate;
  return fail(ApiError::database("create agent failed: " + done.error().message));
}

namespace {

// Appends "column = ?" with its value, or "column = NULL" for a cleared one.
void set_nullable(std::string& sets, std::vector<Param>& params, std::string_view column,
                  const std::optional<std::string>& value) {
  if (value) {
    sets += fmt::format("{} = ?, ", column);
    params.emplace_back(*value);
  } else {
    sets += fmt::format("{} = NULL, ", column);
  }
}

}  // namespace

Result<WriteOutcome> update(Conn& c, std::string_view id, const AgentChanges& changes) {
  std::string sets;
  std::vector<Param> params;
  if (changes.name) {
    sets += "name = ?, ";
    params.emplace_back(*changes.name);
  }
  if (changes.description) set_nullable(sets, params, "description", *changes.description);
  if (changes.config) {
    sets += "config = ?, ";
    params.emplace_back(*changes.config);
  }
  if (changes.sandbox_config) set_nullable(sets, params, "sandbox_config", *changes.sandbox_config);
  if (changes.enabled) {
    sets += "enabled = ?, ";
    params.emplace_back(*changes.enabled);
  }
  if (changes.system_prompt) set_nullable(sets, params, "system_prompt", *changes.system_prompt);
  sets += "updated_at = CURRENT_TIMESTAMP";
  params.emplace_back(id);

  auto changed =
      c.execute(fmt::format("UPDATE agents SET {} WHERE id = ? AND deleted_at IS NULL", sets), Params(params));
  if (!changed) {
    if (write_outcome::is_unique_violation(changed.error())) return WriteOutcome::Duplicate;
    return fail(ApiError::database("update agent failed: " + changed.error().message));
  }
  return *changed == 0 ? WriteOutcome::NotFound : WriteOutcome::Done;
}

Result<std::int64_t> count_active_sessions(Conn& c, std::string_view id) {
  auto row = c.fetch_one(
      "SELECT COUNT(*) as cnt FROM sessions WHERE agent_id = ? AND status NOT IN ('completed', 'failed', 'canceled')",
      {id});
  if (!row) return fail(ApiError::database("count non-terminal sessions failed: " + row.error().message));
  auto count = row->i64("cnt");
  if (!count) return fail(ApiError::database("count non-terminal sessions failed: " + count.error().message));
  return *count;
}

Result<bool> soft_delete(Conn& c, std::string_view id) {
  auto changed =
      c.execute("UPDATE agents SET deleted_at = CURRENT_TIMESTAMP WHERE id = ? AND deleted_at IS NULL", {id});
  if (!changed) return fail(ApiError::database("soft delete agent failed: " + changed.error().message));
  return *changed > 0;
}

}  // namespace scheduler::db::agents_write
