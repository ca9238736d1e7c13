#pragma once

// An execution's agent pool (table execution_agents): adding and removing a
// pair, the listing of the pool's live, enabled agents, and the plain list of
// the pool's agent ids that delegation checks against.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/project_agents.hpp"
#include "support/error.hpp"

namespace scheduler::db::execution_agents {

using project_agents::PoolAgent;

// Decodes a row holding agent_id, name, description and agent_type.
Result<PoolAgent> pool_agent_from_row(const Row& row);

// Reads the agent_id column of a row.
Result<std::string> agent_id_from_row(const Row& row);

// Adds the agent to the execution's pool; a pair already present is left as it
// is and counts as success. Nothing about the agent is checked here.
// Database "insert execution_agent failed: {}".
Result<void> add(Conn& c, std::string_view execution_id, std::string_view agent_id);

// Removes the pair; returns the number of rows deleted (0 when it was not in
// the pool). Database "delete execution_agent failed: {}".
Result<std::uint64_t> remove(Conn& c, std::string_view execution_id, std::string_view agent_id);

// The pool's live, enabled agents by name.
// Database "list agent configs for execution failed: {}".
Result<std::vector<PoolAgent>> list_agent_configs(Conn& c, std::string_view execution_id);

// Every agent id of the pool, whatever the agent's state, in no particular
// order. Database "list execution_agents failed: {}".
Result<std::vector<std::string>> list_agent_ids(Conn& c, std::string_view execution_id);

}  // namespace scheduler::db::execution_agents
