#include "api/records/responses.hpp"

#include "app/decode/json_reader.hpp"

namespace scheduler::api {

namespace {

// Stored metadata: any JSON document as it is; text that is not one is
// answered as an empty object.
nlohmann::json parse_metadata(std::string_view text) {
  auto parsed = app::decode::parse_document(text);
  return parsed ? std::move(*parsed) : nlohmann::json::object();
}

}  // namespace

nlohmann::json parse_json_text(std::string_view text) {
  auto parsed = app::decode::parse_document(text);
  if (parsed) return std::move(*parsed);
  return nlohmann::json(std::string(text));
}

std::string format_timestamp(support::UtcTime t) { return support::format_rfc3339_offset(t); }

std::optional<std::string> format_timestamp(const std::optional<support::UtcTime>& t) {
  if (!t) return std::nullopt;
  return support::format_rfc3339_offset(*t);
}

EventResponse event_to_response(db::Event event) {
  EventResponse r;
  r.id = event.id;
  r.execution_id = std::move(event.execution_id);
  r.session_id = std::move(event.session_id);
  r.event_type = std::move(event.event_type);
  r.payload = parse_json_text(event.payload);
  r.msg_seq = event.msg_seq;
  r.created_at = format_timestamp(event.created_at);
  return r;
}

namespace sessions {

SessionResponse session_to_response(db::Session session) {
  SessionResponse r;
  r.id = std::move(session.id);
  r.execution_id = std::move(session.execution_id);
  r.parent_session_id = std::move(session.parent_session_id);
  r.agent_id = std::move(session.agent_id);
  r.agent_session_id = std::move(session.agent_session_id);
  r.cwd = std::move(session.cwd);
  r.worktree_path = std::move(session.worktree_path);
  r.base_commit_sha = std::move(session.base_commit_sha);
  r.status = std::move(session.status);
  r.recovery_attempts = session.recovery_attempts;
  r.metadata = parse_metadata(session.metadata);
  r.created_at = format_timestamp(session.created_at);
  r.updated_at = format_timestamp(session.updated_at);
  r.completed_at = format_timestamp(session.completed_at);
  return r;
}

}  // namespace sessions

namespace executions {

ExecutionResponse execution_to_response(db::Execution execution) {
  ExecutionResponse r;
  r.id = std::move(execution.id);
  r.project_id = std::move(execution.project_id);
  r.parent_execution_id = std::move(execution.parent_execution_id);
  r.context_id = std::move(execution.context_id);
  r.status = std::move(execution.status);
  r.title = std::move(execution.title);
  r.metadata = parse_metadata(execution.metadata);
  r.max_depth = execution.max_depth;
  r.max_width = execution.max_width;
  r.created_at = format_timestamp(execution.created_at);
  r.updated_at = format_timestamp(execution.updated_at);
  r.completed_at = format_timestamp(execution.completed_at);
  return r;
}

}  // namespace executions

void write_json(support::JsonWriter& w, const EventResponse& r) {
  w.begin_object();
  w.key("id");
  w.integer(r.id);
  w.key("execution_id");
  w.string(r.execution_id);
  w.key("session_id");
  w.optional_string(r.session_id);
  w.key("event_type");
  w.string(r.event_type);
  w.key("payload");
  w.value(r.payload);
  if (r.msg_seq) {
    w.key("msg_seq");
    w.integer(*r.msg_seq);
  }
  w.key("created_at");
  w.string(r.created_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const SessionResponse& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("execution_id");
  w.string(r.execution_id);
  w.key("parent_session_id");
  w.optional_string(r.parent_session_id);
  w.key("agent_id");
  w.string(r.agent_id);
  w.key("agent_session_id");
  w.optional_string(r.agent_session_id);
  w.key("cwd");
  w.optional_string(r.cwd);
  w.key("worktree_path");
  w.optional_string(r.worktree_path);
  if (r.base_commit_sha) {
    w.key("base_commit_sha");
    w.string(*r.base_commit_sha);
  }
  w.key("status");
  w.string(r.status);
  w.key("recovery_attempts");
  w.integer(r.recovery_attempts);
  w.key("metadata");
  w.value(r.metadata);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  w.key("completed_at");
  w.optional_string(r.completed_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const ExecutionResponse& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("project_id");
  w.optional_string(r.project_id);
  w.key("parent_execution_id");
  w.optional_string(r.parent_execution_id);
  w.key("context_id");
  w.string(r.context_id);
  w.key("status");
  w.string(r.status);
  w.key("title");
  w.optional_string(r.title);
  w.key("metadata");
  w.value(r.metadata);
  w.key("max_depth");
  w.integer(r.max_depth);
  w.key("max_width");
  w.integer(r.max_width);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  w.key("completed_at");
  w.optional_string(r.completed_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const AgentResponse& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("name");
  w.string(r.name);
  w.key("description");
  w.optional_string(r.description);
  w.key("agent_type");
  w.string(r.agent_type);
  w.key("driver_id");
  w.optional_string(r.driver_id);
  w.key("config");
  w.value(r.config);
  w.key("sandbox_config");
  if (r.sandbox_config) {
    w.value(*r.sandbox_config);
  } else {
    w.null();
  }
  w.key("system_prompt");
  w.optional_string(r.system_prompt);
  w.key("enabled");
  w.boolean(r.enabled);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const ProjectAgent& r) {
  w.begin_object();
  w.key("agent_id");
  w.string(r.agent_id);
  w.key("name");
  w.string(r.name);
  w.key("description");
  w.optional_string(r.description);
  w.key("agent_type");
  w.string(r.agent_type);
  w.end_object();
}

}  // namespace scheduler::api
