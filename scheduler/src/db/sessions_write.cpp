/*
 * Inserts a new session and lists an execution's sessions with their agents' names for discovery,
 * mapping a unique-key clash on insert to Duplicate.
 */
#include "db/sessions_write.hpp"

#include "db/row_decode.hpp"

namespace scheduler::db::sessions {

Result<WriteOutcome> insert(Conn& c, const NewSession& s) {
  // The status ('submitted') and last_progress_at (now) come from the statement rather than from
  // NewSession, so the stale scan measures a new session from its creation.
  auto done = c.execute(
      "INSERT INTO sessions (id, execution_id, parent_session_id, agent_id, cwd, worktree_path, base_commit_sha, "
      "status, slug, last_progress_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'submitted', ?, CURRENT_TIMESTAMP)",
      {s.id, s.execution_id, s.parent_session_id, s.agent_id, s.cwd, s.worktree_path, s.base_commit_sha, s.slug});
  if (done) return WriteOutcome::Done;
  // A unique-key clash is reported as Duplicate instead of an error; any other failure is a
  // Database error.
  if (write_outcome::is_unique_violation(done.error())) return WriteOutcome::Duplicate;
  return fail(ApiError::database("create session failed: " + done.error().message));
}

Result<std::vector<DiscoveryRow>> list_discovery(Conn& c, std::string_view execution_id) {
  // The inner join leaves out any session whose agent row is missing.
  auto rows = c.fetch_all(
      "SELECT s.id, s.agent_id, a.name as agent_name, s.slug, s.status, s.parent_session_id, s.execution_id "
      "FROM sessions s JOIN agents a ON s.agent_id = a.id WHERE s.execution_id = ? ORDER BY s.created_at ASC",
      {execution_id});
  if (!rows) return fail(ApiError::database("list discovery sessions failed: " + rows.error().message));
  return decode::all(*rows, [](const Row& row) -> Result<DiscoveryRow> {
    DiscoveryRow out;
    // Each read fills one field by column name, and finish builds the row's result from them.
    decode::Reader read(row);
    read("id", out.id);
    read("execution_id", out.execution_id);
    read("agent_id", out.agent_id);
    read("agent_name", out.agent_name);
    read("slug", out.slug);
    read("status", out.status);
    read("parent_session_id", out.parent_session_id);
    return read.finish(std::move(out));
  });
}

}  // namespace scheduler::db::sessions
