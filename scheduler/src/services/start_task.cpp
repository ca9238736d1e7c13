/*
 * Builds the start task for a session a worker claims afresh, then folds in what the session still
 * has queued. build assembles the payload from the session, its agent and execution; carry_waiting
 * must run after it, since it appends to the payload's message parts and takes every queued row of
 * the session.
 */
#include "services/start_task.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/project_mcp_servers.hpp"
#include "db/task_queue.hpp"
#include "services/execution.hpp"
#include "services/prompt.hpp"

namespace scheduler::services::start_task {

using nlohmann::json;

Result<json> build(db::Conn& c, const db::Session& session, const db::Agent& agent, const db::Execution& execution,
                   const json& message) {
  auto system_prompt = prompt::system_prompt_for_session(c, session, agent.name,
                                                         agent.system_prompt.value_or(std::string()),
                                                         execution.max_depth);
  if (!system_prompt) return fail(std::move(system_prompt).error());
  std::vector<db::ProjectMcpServer> servers;
  // Without a project the task carries an empty list of MCP servers.
  if (execution.project_id) {
    auto listed = db::project_mcp_servers::list_for_project(c, *execution.project_id);
    if (!listed) return fail(std::move(listed).error());
    servers = std::move(*listed);
  }
  // The views point into `session` and `execution`, which outlive the payload's construction.
  const auto optional_view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  return execution::build_task_payload(execution::TaskPayloadInput{
      .agent = agent,
      .system_prompt = *system_prompt,
      .message = message,
      .cwd = optional_view(session.cwd),
      .project_id = optional_view(execution.project_id),
      .mcp_servers = servers,
      .missing_sandbox_config = execution::MissingSandboxConfig::EmptyObject,
      .resume_session_id = optional_view(session.agent_session_id),
  });
}

Result<void> carry_waiting(db::Conn& c, json& payload, std::string_view session_id) {
  auto tasks = db::task_queue::take_all(c, session_id);
  if (!tasks) return fail(std::move(tasks).error());
  // On a payload without parts, operator[] creates null entries, and push_back turns a null into
  // an array.
  json& parts = payload["message"]["parts"];
  const json resume_part{{"text", kResumeMessage}};
  for (const auto& task : *tasks) {
    // A malformed task is skipped, yet its row was still taken above and is not put back.
    if (!task.task_payload.is_object()) continue;
    auto message = task.task_payload.find("message");
    if (message == task.task_payload.end() || !message->is_object()) continue;
    auto more = message->find("parts");
    if (more == message->end() || !more->is_array()) continue;
    auto part = more->begin();
    // Only an exact {"text": kResumeMessage} first part of a resumed task is dropped: parts
    // [resume, A, B] add A and B, while the same parts without "resumeSessionId" add all three.
    if (task.task_payload.contains("resumeSessionId") && part != more->end() && *part == resume_part) ++part;
    for (; part != more->end(); ++part) parts.push_back(*part);
  }
  return {};
}

}  // namespace scheduler::services::start_task
