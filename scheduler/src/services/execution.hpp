#pragma once

// Starting an execution: the checks of the working place and the limits, the
// root session's working place (a caller's directory, the project's directory
// or a fresh git worktree), and the one transaction that stores the execution,
// its pool, its root session, its first events and its first task.
//
// Also the builder of the full task payload that a worker receives for a
// session's first turn (and for a turn that resumes a session), shared by every
// producer of such a task.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/agents.hpp"
#include "db/executions.hpp"
#include "db/pool.hpp"
#include "db/project_mcp_servers.hpp"
#include "support/error.hpp"

namespace scheduler::queue {
class TaskQueue;
}

namespace scheduler::services::execution {

// ---- The task payload.

// What "driver"."config" holds when the agent has no sandbox configuration or
// the stored text is not JSON: a session's first task says null, a task that
// resumes an existing session says {}.
enum class MissingSandboxConfig { Null, EmptyObject };

struct TaskPayloadInput {
  const db::Agent& agent;
  // The fully rendered system prompt (environment block plus the agent's own).
  std::string_view system_prompt;
  // The A2A message of the turn ({"parts": [...], "role": "ROLE_USER"}).
  const nlohmann::json& message;
  // The session's working directory; a payload without one has no "cwd" key.
  std::optional<std::string_view> cwd;
  // The execution's project; none leaves out "project_id" and "mcp_servers".
  std::optional<std::string_view> project_id;
  // The servers attached to the project, in the order listed (by name).
  std::span<const db::ProjectMcpServer> mcp_servers = {};
  MissingSandboxConfig missing_sandbox_config = MissingSandboxConfig::Null;
  // The agent platform's session id, for a task that resumes a session.
  std::optional<std::string_view> resume_session_id = std::nullopt;
};

// The task payload, as an nlohmann object (keys sorted when written):
//
//   "agent_config"    the agent's `config` when it parses as a JSON object, else
//                     {}; its "system_prompt" set to `system_prompt` (replacing
//                     whatever the configuration held there)
//   "agent_id"        the agent's id
//   "cwd"             `cwd`, when given
//   "driver"          {"config": the agent's `sandbox_config` parsed (any JSON
//                     value; see MissingSandboxConfig when absent or not JSON),
//                     "platform": the agent's `agent_type`}
//   "mcp_servers"     {server name: its configuration with "type" set to its
//                     transport type}; only with a project and at least one
//                     server. A configuration that is not an object counts as {}.
//   "message"         `message`, unchanged
//   "project_id"      `project_id`, when given
//   "resumeSessionId" `resume_session_id`, when given
//
// Pure: reads nothing, never fails.
nlohmann::json build_task_payload(const TaskPayloadInput& input);

// The "mcp_servers" member alone (an empty object for no servers).
nlohmann::json mcp_servers_object(std::span<const db::ProjectMcpServer> servers);

// ---- Creating an execution.

struct CreateExecutionInput {
  std::string root_agent_id;
  std::vector<std::string> agent_ids;  // without duplicates, request order
  std::vector<nlohmann::json> parts;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> context_id;
  std::optional<std::int64_t> max_depth;
  std::optional<std::int64_t> max_width;
};

struct CreatedExecution {
  db::Execution execution;  // as stored, read back inside the transaction
  std::string session_id;   // the root session
  std::optional<std::string> warning;
};

// The warning of a creation that found another execution of its project that
// has not ended.
inline constexpr std::string_view kAnotherExecutionActive = "Another execution is active for this project";

// Checks the working place and the limits, prepares the root session's working
// place (running git, possibly adding a worktree), then stores everything with
// insert_execution. When storing fails, a worktree made for it is removed
// again. The agents of `agent_ids` have been checked by the caller; the root
// agent is read again here.
boost::asio::awaitable<Result<CreatedExecution>> create_execution(const db::DbPool& db, const queue::TaskQueue& queue,
                                                                  CreateExecutionInput input);

// The root session's working place.
struct WorkingPlace {
  std::string cwd;
  std::optional<std::string> worktree_path;
  std::optional<std::string> base_commit;
};

struct InsertExecutionInput {
  const db::Agent& root_agent;
  std::string execution_id;
  std::string context_id;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::span<const std::string> agent_ids;
  std::span<const nlohmann::json> parts;
  std::string session_id;
  WorkingPlace place;
  std::int64_t max_depth = 0;
  std::int64_t max_width = 0;
};

// Stores the execution ("submitted"), its root session with a fresh slug, the
// session's "message" event and the execution's "state_change" event
// {"from": null, "to": "submitted"}, the pool, and the root session's first
// task, in one transaction: on any failure nothing of it stays. The task
// queue's waiters are woken once the transaction has committed. Announcing the
// events on the broadcast is the caller's step, after this returns.
boost::asio::awaitable<Result<CreatedExecution>> insert_execution(const db::DbPool& db, const queue::TaskQueue& queue,
                                                                  const InsertExecutionInput& input);

}  // namespace scheduler::services::execution
