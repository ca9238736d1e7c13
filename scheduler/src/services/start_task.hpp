#pragma once

// The task a worker starts a session from when it claims the session afresh:
// after a resubmission, or when a message or a notice reaches a session that
// no worker holds. A worker that claims a session knows nothing of it but this
// task, so the task carries what the session's first task carried (the
// agent's configuration with the session's system prompt, the driver, the
// working directory, the project and its MCP servers), the agent's session to
// resume when it has one, and every message and notice the session was given
// and its agent has not run.

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/agents.hpp"
#include "db/conn.hpp"
#include "db/executions.hpp"
#include "db/sessions.hpp"
#include "support/error.hpp"

namespace scheduler::services::start_task {

// The text that opens the task of a session resubmitted by the liveness scan.
inline constexpr std::string_view kResumeMessage = "[recovery] Session resumed.";

// The payload (see execution::build_task_payload) for `session` of `agent` in
// `execution`, with `message` as its message, "cwd" when the session has one
// and "resumeSessionId" when it has an agent session id; a missing sandbox
// configuration is {}. Failures: those of the system prompt's identity read.
Result<nlohmann::json> build(db::Conn& c, const db::Session& session, const db::Agent& agent,
                             const db::Execution& execution, const nlohmann::json& message);

// Takes every task of the session, handed out or waiting (their rows leave),
// and appends the parts of their messages to the payload's message, in queue
// order. The start task of an earlier resubmission that never ran brings the
// parts it carried, not its resume text again. Failures: those of
// db::task_queue::take_all, with nothing taken.
Result<void> carry_waiting(db::Conn& c, nlohmann::json& payload, std::string_view session_id);

}  // namespace scheduler::services::start_task
