#pragma once

// JSON bodies that start and steer work: executions and their agent pools,
// messages to sessions, manual recovery, wiki pages and subscriptions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/decode/decode.hpp"

namespace scheduler::api {

// POST /api/executions
struct CreateExecutionRequest {
  std::string root_agent_id;
  std::vector<std::string> agent_ids;
  std::vector<nlohmann::json> parts;  // A2A parts of the first message, judged by the handler
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> context_id;
  std::optional<std::int64_t> max_depth;  // none: the configured default
  std::optional<std::int64_t> max_width;

  static const app::decode::RecordDesc& record();
};

// POST /api/executions/{id}/agents
struct AddToPoolRequest {
  std::string agent_id;
  bool add_to_project = true;  // may be left out, also at the end of the array form

  static const app::decode::RecordDesc& record();
};

// POST /api/sessions/{id}/message
struct PostMessageRequest {
  std::vector<nlohmann::json> parts;

  static const app::decode::RecordDesc& record();
};

// POST /api/messages, from the calling agent session to another one.
struct SendMessageRequest {
  std::string to;
  std::vector<nlohmann::json> parts;

  static const app::decode::RecordDesc& record();
};

// POST /api/sessions/{id}/recover
struct RecoverSessionRequest {
  // none: the handler's default text; an empty string is used as it is.
  std::optional<std::string> message;

  static const app::decode::RecordDesc& record();
};

// PUT /api/projects/{project_id}/wiki/pages/{slug}
struct PutPageRequest {
  std::string title;
  std::string body;
  std::optional<std::int64_t> revision_number;  // none creates the page
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> tags;  // none keeps the tags; a list replaces them

  static const app::decode::RecordDesc& record();
};

// POST /api/projects/{project_id}/wiki/subscriptions
struct SubscriptionRequest {
  std::string subscriber;
  std::optional<std::string> page_slug;
  std::optional<std::string> tag_name;

  static const app::decode::RecordDesc& record();
};

}  // namespace scheduler::api
