/*
 * Reads and writes the project_agents link table. pool_agent_from_row turns joined agent rows into
 * PoolAgent records. add links a pair so that a repeat is a no-op. list_for_project joins the
 * links to agents and decodes each row with pool_agent_from_row. Both statements pick their SQL
 * text by backend.
 */
#include "db/project_agents.hpp"

#include <fmt/format.h>

#include "db/row_decode.hpp"

namespace scheduler::db::project_agents {

// Each read fills one field, and finish hands back either the record or the error the reads
// gathered.
Result<PoolAgent> pool_agent_from_row(const Row& row) {
  PoolAgent agent;
  decode::Reader read(row);
  read("agent_id", agent.agent_id);
  read("name", agent.name);
  read("description", agent.description);
  read("agent_type", agent.agent_type);
  return read.finish(std::move(agent));
}

Result<void> add(Conn& c, std::string_view project_id, std::string_view agent_id) {
  // SQLite writes the skip-on-duplicate insert as INSERT OR IGNORE and PostgreSQL writes it as ON
  // CONFLICT on the pair, so adding a pair that already exists succeeds and writes nothing.
  const char* sql = c.backend() == DbBackend::Sqlite
                        ? "INSERT OR IGNORE INTO project_agents (project_id, agent_id) VALUES (?, ?)"
                        : "INSERT INTO project_agents (project_id, agent_id) VALUES (?, ?) "
                          "ON CONFLICT (project_id, agent_id) DO NOTHING";
  auto done = c.execute(sql, {project_id, agent_id});
  if (!done) return fail(ApiError::database("insert project_agent failed: " + done.error().message));
  return {};
}

Result<std::vector<PoolAgent>> list_for_project(Conn& c, std::string_view project_id) {
  // The two texts differ only in the enabled test: SQLite compares with 1 because it stores
  // booleans as integers, and PostgreSQL compares with true.
  const char* sql = c.backend() == DbBackend::Sqlite
                        ? "SELECT a.id as agent_id, a.name, a.description, a.agent_type FROM project_agents pa "
                          "JOIN agents a ON pa.agent_id = a.id WHERE pa.project_id = ? AND a.deleted_at IS NULL "
                          "AND a.enabled = 1 ORDER BY a.name"
                        : "SELECT a.id as agent_id, a.name, a.description, a.agent_type FROM project_agents pa "
                          "JOIN agents a ON pa.agent_id = a.id WHERE pa.project_id = ? AND a.deleted_at IS NULL "
                          "AND a.enabled = true ORDER BY a.name";
  auto rows = c.fetch_all(sql, {project_id});
  if (!rows) return fail(ApiError::database("list project agents failed: " + rows.error().message));
  return decode::all(*rows, pool_agent_from_row);
}

}  // namespace scheduler::db::project_agents
