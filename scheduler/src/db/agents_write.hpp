#pragma once

// The agents API's own statements: the listing of live agents, the insert,
// the partial update and the soft delete with its guard. The read of one live
// agent lives in db/agents.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/agents.hpp"
#include "db/conn.hpp"
#include "db/write_outcome.hpp"
#include "support/error.hpp"

namespace scheduler::db::agents_write {

// Live agents (disabled ones included), ordered by name. Database "list agents
// failed: {}"; a row that does not decode fails the whole listing.
Result<std::vector<Agent>> list_live(Conn& c);

struct NewAgent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string agent_type;  // the driver's platform
  std::string driver_id;
  std::string config;  // compact JSON text
  std::optional<std::string> sandbox_config;  // compact JSON text
  std::optional<std::string> system_prompt;
};

// Inserts a live, enabled agent. Done, or Duplicate when a live agent has the
// name; other failures Database "create agent failed: {}".
Result<WriteOutcome> insert(Conn& c, const NewAgent& agent);

// A column left alone is an empty outer optional. For the nullable columns an
// inner nullopt stores NULL.
struct AgentChanges {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> description;
  std::optional<std::string> config;  // compact JSON text
  std::optional<std::optional<std::string>> sandbox_config;  // compact JSON text
  std::optional<bool> enabled;
  std::optional<std::optional<std::string>> system_prompt;
};

// Applies the changes to the live agent and moves updated_at (also when there
// is nothing else to change). Done; Duplicate when another live agent has the
// new name; NotFound when no live agent has the id. Other failures Database
// "update agent failed: {}".
Result<WriteOutcome> update(Conn& c, std::string_view id, const AgentChanges& changes);

// Sessions of the agent that have not ended ("submitted", "working",
// "input-required"). Database "count non-terminal sessions failed: {}".
Result<std::int64_t> count_active_sessions(Conn& c, std::string_view id);

// Marks the live agent deleted; false when there was none. Database "soft
// delete agent failed: {}".
Result<bool> soft_delete(Conn& c, std::string_view id);

}  // namespace scheduler::db::agents_write
