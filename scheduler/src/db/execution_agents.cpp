/*
 * Keeps the execution_agents pairs that make up an execution's agent pool and reads them back in
 * two ways. list_agent_configs joins to agents, keeps only live, enabled ones and decodes them as
 * PoolAgent. list_agent_ids reads the bare pair table with no join, so it also returns ids of
 * deleted or disabled agents. add tolerates repeats, and remove reports how many rows it deleted.
 */
#include "db/execution_agents.hpp"

#include "db/row_decode.hpp"

namespace scheduler::db::execution_agents {

// Forwards to project_agents, so both pool listings decode the same row shape.
Result<PoolAgent> pool_agent_from_row(const Row& row) { return project_agents::pool_agent_from_row(row); }

Result<std::string> agent_id_from_row(const Row& row) { return decode::text(row, "agent_id"); }

Result<void> add(Conn& c, std::string_view execution_id, std::string_view agent_id) {
  // SQLite expresses the duplicate no-op as INSERT OR IGNORE, while the other backend uses ON
  // CONFLICT on the pair. Either way, adding a pair twice leaves one row and succeeds.
  const char* sql = c.backend() == DbBackend::Sqlite
                        ? "INSERT OR IGNORE INTO execution_agents (execution_id, agent_id) VALUES (?, ?)"
                        : "INSERT INTO execution_agents (execution_id, agent_id) VALUES (?, ?) "
                          "ON CONFLICT (execution_id, agent_id) DO NOTHING";
  auto done = c.execute(sql, {execution_id, agent_id});
  if (!done) return fail(ApiError::database("insert execution_agent failed: " + done.error().message));
  return {};
}

Result<std::uint64_t> remove(Conn& c, std::string_view execution_id, std::string_view agent_id) {
  auto done = c.execute("DELETE FROM execution_agents WHERE execution_id = ? AND agent_id = ?", {execution_id, agent_id});
  if (!done) return fail(ApiError::database("delete execution_agent failed: " + done.error().message));
  return *done;
}

Result<std::vector<PoolAgent>> list_agent_configs(Conn& c, std::string_view execution_id) {
  // The two texts differ only in how enabled is compared: against 1 on SQLite and against true
  // elsewhere.
  const char* sql = c.backend() == DbBackend::Sqlite
                        ? "SELECT a.id as agent_id, a.name, a.description, a.agent_type FROM execution_agents ea "
                          "JOIN agents a ON ea.agent_id = a.id WHERE ea.execution_id = ? AND a.deleted_at IS NULL "
                          "AND a.enabled = 1 ORDER BY a.name"
                        : "SELECT a.id as agent_id, a.name, a.description, a.agent_type FROM execution_agents ea "
                          "JOIN agents a ON ea.agent_id = a.id WHERE ea.execution_id = ? AND a.deleted_at IS NULL "
                          "AND a.enabled = true ORDER BY a.name";
  auto rows = c.fetch_all(sql, {execution_id});
  if (!rows) return fail(ApiError::database("list agent configs for execution failed: " + rows.error().message));
  return decode::all(*rows, pool_agent_from_row);
}

Result<std::vector<std::string>> list_agent_ids(Conn& c, std::string_view execution_id) {
  auto rows = c.fetch_all("SELECT agent_id FROM execution_agents WHERE execution_id = ?", {execution_id});
  if (!rows) return fail(ApiError::database("list execution_agents failed: " + rows.error().message));
  return decode::all(*rows, agent_id_from_row);
}

}  // namespace scheduler::db::execution_agents
