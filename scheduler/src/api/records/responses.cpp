/*
 * Turns database rows of events, sessions and executions into response records, and writes those
 * records and the agent and pool-entry answers as JSON objects. Conversions take the row by value
 * and move its text out, parse stored JSON text back into documents and format times as RFC 3339
 * with an offset. Each write_json fixes the key order of its answer by the order of its member
 * calls. Absent values are either written as null or, through member_if_present, left out.
 */
#include "api/records/responses.hpp"

#include "app/decode/json_reader.hpp"

namespace scheduler::api {

namespace {

// Stored metadata: any JSON document as it is; text that is not one is
// answered as an empty object.
nlohmann::json parse_metadata(std::string_view text) {
  // A document that fails to parse becomes {}. Stored metadata reading not json is answered as an
  // empty object, where parse_json_text below would answer it as the string "not json".
  auto parsed = app::decode::parse_document(text);
  return parsed ? std::move(*parsed) : nlohmann::json::object();
}

// One object member: the key, then the value; an absent optional is written as
// null.
void member(support::JsonWriter& w, std::string_view key, const std::string& value) {
  w.key(key);
  w.string(value);
}

void member(support::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  w.optional_string(value);
}

void member(support::JsonWriter& w, std::string_view key, std::int64_t value) {
  w.key(key);
  w.integer(value);
}

void member(support::JsonWriter& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}

void member(support::JsonWriter& w, std::string_view key, const nlohmann::json& value) {
  w.key(key);
  w.value(value);
}

// A held document is written as it is, JSON null included, so a held null and an absent value both
// come out as null.
void member(support::JsonWriter& w, std::string_view key, const std::optional<nlohmann::json>& value) {
  w.key(key);
  if (value) {
    w.value(*value);
  } else {
    w.null();
  }
}

// A member left out altogether when the value is absent.
template <class T>
void member_if_present(support::JsonWriter& w, std::string_view key, const std::optional<T>& value) {
  // Only the engaged case writes anything, and T needs a matching member overload. msg_seq and
  // base_commit_sha use this to drop their key when absent.
  if (value) member(w, key, *value);
}

}  // namespace

// Used for event payloads. Text that parses is returned as its document; text that does not, such
// as done without quotes, comes back as the JSON string "done" rather than being lost.
nlohmann::json parse_json_text(std::string_view text) {
  auto parsed = app::decode::parse_document(text);
  if (parsed) return std::move(*parsed);
  return nlohmann::json(std::string(text));
}

std::string format_timestamp(support::UtcTime t) { return support::format_rfc3339_offset(t); }

// An absent time stays absent, so the optional-text member overload writes it as null.
std::optional<std::string> format_timestamp(const std::optional<support::UtcTime>& t) {
  if (!t) return std::nullopt;
  return support::format_rfc3339_offset(*t);
}

// The row is taken by value so that its strings can be moved out; id and msg_seq are assigned
// without a move.
EventResponse event_to_response(db::Event event) {
  EventResponse r;
  r.id = event.id;
  r.execution_id = std::move(event.execution_id);
  r.session_id = std::move(event.session_id);
  r.event_type = std::move(event.event_type);
  // A payload that is not JSON is kept as a string, while session and execution metadata that is
  // not JSON becomes {}.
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

// msg_seq is the only key of an event that is left out when absent.
void write_json(support::JsonWriter& w, const EventResponse& r) {
  w.begin_object();
  member(w, "id", r.id);
  member(w, "execution_id", r.execution_id);
  member(w, "session_id", r.session_id);
  member(w, "event_type", r.event_type);
  member(w, "payload", r.payload);
  member_if_present(w, "msg_seq", r.msg_seq);
  member(w, "created_at", r.created_at);
  w.end_object();
}

// base_commit_sha is the only key of a session that can be left out.
void write_json(support::JsonWriter& w, const SessionResponse& r) {
  w.begin_object();
  member(w, "id", r.id);
  member(w, "execution_id", r.execution_id);
  member(w, "parent_session_id", r.parent_session_id);
  member(w, "agent_id", r.agent_id);
  member(w, "agent_session_id", r.agent_session_id);
  member(w, "cwd", r.cwd);
  member(w, "worktree_path", r.worktree_path);
  member_if_present(w, "base_commit_sha", r.base_commit_sha);
  member(w, "status", r.status);
  member(w, "recovery_attempts", r.recovery_attempts);
  member(w, "metadata", r.metadata);
  member(w, "created_at", r.created_at);
  member(w, "updated_at", r.updated_at);
  member(w, "completed_at", r.completed_at);
  w.end_object();
}

// Every key of an execution is written, since there is no member_if_present here; the same holds
// for agents and pool entries below.
void write_json(support::JsonWriter& w, const ExecutionResponse& r) {
  w.begin_object();
  member(w, "id", r.id);
  member(w, "project_id", r.project_id);
  member(w, "parent_execution_id", r.parent_execution_id);
  member(w, "context_id", r.context_id);
  member(w, "status", r.status);
  member(w, "title", r.title);
  member(w, "metadata", r.metadata);
  member(w, "max_depth", r.max_depth);
  member(w, "max_width", r.max_width);
  member(w, "created_at", r.created_at);
  member(w, "updated_at", r.updated_at);
  member(w, "completed_at", r.completed_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const AgentResponse& r) {
  w.begin_object();
  member(w, "id", r.id);
  member(w, "name", r.name);
  member(w, "description", r.description);
  member(w, "agent_type", r.agent_type);
  member(w, "driver_id", r.driver_id);
  member(w, "config", r.config);
  member(w, "sandbox_config", r.sandbox_config);
  member(w, "system_prompt", r.system_prompt);
  member(w, "enabled", r.enabled);
  member(w, "created_at", r.created_at);
  member(w, "updated_at", r.updated_at);
  w.end_object();
}

// A pool entry carries only the agent's id, name, description and type.
void write_json(support::JsonWriter& w, const ProjectAgent& r) {
  w.begin_object();
  member(w, "agent_id", r.agent_id);
  member(w, "name", r.name);
  member(w, "description", r.description);
  member(w, "agent_type", r.agent_type);
  w.end_object();
}

}  // namespace scheduler::api
