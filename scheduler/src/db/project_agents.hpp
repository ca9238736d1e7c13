#pragma once

// A project's agent pool (table project_agents): adding a pair without failing
// on one already there, the listing of the pool's live, enabled agents, and the
// pool-agent record both agent pools share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::project_agents {

// An agent of a project's or an execution's pool.
struct PoolAgent {
  std::string agent_id;
  std::string name;
  std::optional<std::string> description;
  std::string agent_type;  // the platform of the agent's driver
};

// Decodes a row holding agent_id, name, description and agent_type.
Result<PoolAgent> pool_agent_from_row(const Row& row);

// Adds the agent to the project's pool; a pair already present is left as it is
// and counts as success. Nothing about the agent (deleted, disabled) is checked
// here. Database "insert project_agent failed: {}" (a missing project or agent
// is refused by the foreign keys and arrives this way too).
Result<void> add(Conn& c, std::string_view project_id, std::string_view agent_id);

// The pool's live, enabled agents by name; link rows of deleted or disabled
// agents stay but are not listed. Database "list project agents failed: {}".
Result<std::vector<PoolAgent>> list_for_project(Conn& c, std::string_view project_id);

}  // namespace scheduler::db::project_agents

namespace scheduler::db {
using project_agents::PoolAgent;
}  // namespace scheduler::db
