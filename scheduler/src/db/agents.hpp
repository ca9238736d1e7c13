#pragma once

// Agents: the row record, its decoder and the read of one live agent. The
// agents API issues its listing, insert, update and soft delete itself.

#include <optional>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::agents {

struct Agent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string agent_type;  // the platform of the agent's driver
  std::optional<std::string> driver_id;
  std::string config;  // JSON text
  std::optional<std::string> sandbox_config;  // JSON text
  std::optional<std::string> system_prompt;
  bool enabled = true;
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
};

// Decodes a row holding id, name, description, agent_type, driver_id, config,
// sandbox_config, system_prompt, enabled, created_at and updated_at (the
// timestamps as RFC 3339 text).
Result<Agent> agent_from_row(const Row& row);

// The live agent with this id. A missing or soft-deleted agent is NotFound
// "agent not found: {id}"; another failure Database "fetch agent failed: {}".
Result<Agent> get_by_id(Conn& c, std::string_view id);

// The same read under the name the agents API uses for it.
inline Result<Agent> get_agent(Conn& c, std::string_view id) { return get_by_id(c, id); }

}  // namespace scheduler::db::agents

namespace scheduler::db {
using agents::Agent;
}  // namespace scheduler::db
