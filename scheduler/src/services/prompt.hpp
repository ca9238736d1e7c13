#pragma once

// The system prompt of an agent session: an environment block that tells the
// agent where it stands in the session tree (its name, configuration, role,
// slug and parent), the briefing sections its role gets, then the agent's own
// prompt after a separator.
//
// Building one, in order: the identity (identity_for_session), the three
// briefing texts (services::briefing::read_all), render_environment,
// append_agent_prompt; the result goes under "system_prompt" of the task's
// agent configuration, replacing any value there.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "db/sessions.hpp"
#include "services/briefing.hpp"
#include "support/error.hpp"
#include "support/session_role.hpp"

namespace scheduler::prompt {

// "root lead", "sub-lead", "leaf".
std::string_view role_word(SessionRole role);

struct AgentIdentity {
  std::string slug;               // the session's display slug
  std::string hierarchical_name;  // the session's hierarchical name
  std::string agent_name;         // the `name` of the session's agent
  std::string parent;             // "user" for a root, else the parent's hierarchical name
  SessionRole role = SessionRole::RootLead;
};

// The environment block: the header, then "## Delegation" (root lead and
// sub-lead), "## Escalate" (root lead) and "## REST API" (every role), joined
// by blank lines. The texts go in as they are. Pure.
std::string render_environment(const AgentIdentity& identity, std::string_view delegation,
                               std::string_view escalate, std::string_view rest_api);

// The full prompt: the block, "\n---\n\n" and the agent's prompt; the block
// alone when the agent's prompt is empty. Pure.
std::string append_agent_prompt(std::string_view environment, std::string_view agent_prompt);

// render_environment with the texts of one read, then append_agent_prompt.
std::string build_system_prompt(const AgentIdentity& identity, const services::briefing::Texts& texts,
                                std::string_view agent_prompt);

// The role of a stored session: RootLead without a parent; otherwise Leaf when
// its depth (db::sessions::compute_depth) is at least `max_depth`, else SubLead.
// Failure: the depth query's Database "compute depth failed: {}".
Result<SessionRole> role_of(db::Conn& c, const db::Session& session, std::int64_t max_depth);

// The identity of a stored session: role_of, its hierarchical name, its
// parent's ("user" for a root), its display slug. Failures are those of the
// depth query and of services::messaging::hierarchical_name.
Result<AgentIdentity> identity_for_session(db::Conn& c, const db::Session& session, std::string agent_name,
                                           std::int64_t max_depth);

// The whole prompt of a stored session, in the order above: its identity, the
// three briefing texts (each falling back on its own), the block, then
// `agent_prompt` (the agent's system_prompt; empty when it has none).
// Failures are those of identity_for_session; the briefings never fail.
Result<std::string> system_prompt_for_session(db::Conn& c, const db::Session& session, std::string agent_name,
                                              std::string_view agent_prompt, std::int64_t max_depth);

// The text of a turn's last message that has one, walking from the last
// payload back: the "text" strings of a "parts" array (any element type), else
// those of the elements of "content" whose "type" is "text" (either joined by
// "\n"), else the payload itself when it is a JSON string (an empty one
// included). Nothing when no payload has a text.
std::optional<std::string> last_message_text(std::span<const nlohmann::json> payloads);

}  // namespace scheduler::prompt
