#pragma once

// Creating sessions, and the session listing that the discovery endpoint
// joins with the agents' names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/write_outcome.hpp"
#include "support/error.hpp"

namespace scheduler::db::sessions {

struct NewSession {
  std::string_view id;
  std::string_view execution_id;
  std::optional<std::string_view> parent_session_id;  // none for a root session
  std::string_view agent_id;
  std::optional<std::string_view> cwd;
  std::optional<std::string_view> worktree_path;
  std::optional<std::string_view> base_commit_sha;
  std::string_view slug;
};

// Inserts the session as "submitted" with last_progress_at set to now; the
// other columns take their defaults. Duplicate when a unique index refused the
// row (in practice the slug among its siblings: the caller draws another).
// Inside a transaction on PostgreSQL a refused row aborts the transaction, so
// a caller that retries runs each attempt in its own savepoint.
// Database "create session failed: {}".
Result<WriteOutcome> insert(Conn& c, const NewSession& session);

// One row of the discovery listing.
struct DiscoveryRow {
  std::string id;
  std::string execution_id;
  std::string agent_id;
  std::string agent_name;  // soft-deleted agents still count
  std::string slug;
  std::string status;
  std::optional<std::string> parent_session_id;
};

// The execution's sessions joined with their agents (a session whose agent row
// is gone is left out), oldest first. Database "list discovery sessions failed: {}".
Result<std::vector<DiscoveryRow>> list_discovery(Conn& c, std::string_view execution_id);

}  // namespace scheduler::db::sessions
