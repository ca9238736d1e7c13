#pragma once

// The JSON records several API areas answer with (events, sessions,
// executions, agents, pool agents), their conversions from the row records,
// and their writers. Keys are written in the order the members are declared;
// every optional value is written as null except where a comment says "left
// out". Timestamps are RFC 3339 text with the offset +00:00.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/agents.hpp"
#include "db/events.hpp"
#include "db/executions.hpp"
#include "db/project_agents.hpp"
#include "db/sessions.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api {

// Stored JSON text as a value: one complete JSON document (white space around
// it allowed), or, when the text is not one, a JSON string holding the text.
nlohmann::json parse_json_text(std::string_view text);

struct EventResponse {
  std::int64_t id = 0;
  std::string execution_id;
  std::optional<std::string> session_id;
  std::string event_type;
  nlohmann::json payload;
  std::optional<std::int64_t> msg_seq;  // left out when absent
  std::string created_at;
};

struct SessionResponse {
  std::string id;
  std::string execution_id;
  std::optional<std::string> parent_session_id;
  std::string agent_id;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> worktree_path;
  std::optional<std::string> base_commit_sha;  // left out when absent
  std::string status;
  std::int64_t recovery_attempts = 0;
  nlohmann::json metadata;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
};

struct ExecutionResponse {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_execution_id;
  std::string context_id;
  std::string status;
  std::optional<std::string> title;
  nlohmann::json metadata;
  std::int64_t max_depth = 0;
  std::int64_t max_width = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
};

// Filled by the agents API from an Agent row (with its own fallbacks for
// stored configuration text that does not parse).
struct AgentResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string agent_type;
  std::optional<std::string> driver_id;
  nlohmann::json config;
  std::optional<nlohmann::json> sandbox_config;
  std::optional<std::string> system_prompt;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
};

// One agent of a project's or an execution's pool.
using ProjectAgent = db::project_agents::PoolAgent;

// "2025-03-01T10:20:30+00:00"
std::string format_timestamp(support::UtcTime t);
std::optional<std::string> format_timestamp(const std::optional<support::UtcTime>& t);

EventResponse event_to_response(db::Event event);

namespace sessions {
SessionResponse session_to_response(db::Session session);
}  // namespace sessions

namespace executions {
ExecutionResponse execution_to_response(db::Execution execution);
}  // namespace executions

void write_json(support::JsonWriter& w, const EventResponse& r);
void write_json(support::JsonWriter& w, const SessionResponse& r);
void write_json(support::JsonWriter& w, const ExecutionResponse& r);
void write_json(support::JsonWriter& w, const AgentResponse& r);
void write_json(support::JsonWriter& w, const ProjectAgent& r);

// One record, or an array of records in the given order, as compact JSON.
template <class T>
std::string to_json_text(const T& record) {
  support::JsonWriter w;
  write_json(w, record);
  return std::move(w).take();
}

template <class T>
std::string to_json_text(const std::vector<T>& records) {
  support::JsonWriter w;
  w.begin_array();
  for (const auto& r : records) write_json(w, r);
  w.end_array();
  return std::move(w).take();
}

}  // namespace scheduler::api
