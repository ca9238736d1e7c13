#pragma once

// Query-string records of the listing routes and path records of the wiki
// routes. Query values arrive as text: an optional text given with an empty
// value is the empty text, integers and booleans are parsed from text.

#include <cstdint>
#include <optional>
#include <string>

#include "app/decode/decode.hpp"

namespace scheduler::api {

// GET /api/executions
struct ListExecutionsQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> status;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  static const app::decode::RecordDesc& record();
};

// GET /api/sessions
struct ListSessionsQuery {
  std::optional<std::string> status;
  std::optional<std::string> execution_id;

  static const app::decode::RecordDesc& record();
};

// GET /api/messages
struct ListMessagesQuery {
  std::string session_id;
  std::optional<std::int64_t> since_id;

  static const app::decode::RecordDesc& record();
};

// GET /api/sessions/{id}/worktree/diff
struct WorktreeDiffQuery {
  std::optional<std::string> base;
  std::optional<bool> stat;

  static const app::decode::RecordDesc& record();
};

// GET /api/projects/{project_id}/wiki/pages
struct ListPagesQuery {
  std::optional<std::string> q;

  static const app::decode::RecordDesc& record();
};

// GET /api/projects/{project_id}/wiki/subscriptions
struct ListSubscriptionsQuery {
  std::string subscriber;

  static const app::decode::RecordDesc& record();
};

// GET /api/projects/{project_id}/wiki/changes
struct ChangesQuery {
  std::optional<std::string> since;
  std::optional<std::string> execution_id;
  std::optional<std::int64_t> limit;

  static const app::decode::RecordDesc& record();
};

// /api/projects/{project_id}/wiki/... routes that name nothing else
struct WikiProjectPath {
  std::string project_id;

  static const app::decode::RecordDesc& record();
};

// /api/projects/{project_id}/wiki/pages/{slug} (and .../revisions)
struct WikiPagePath {
  std::string project_id;
  std::string slug;  // as written in the URL, percent-decoded

  static const app::decode::RecordDesc& record();
};

// /api/projects/{project_id}/wiki/pages/{slug}/revisions/{rev}
struct WikiRevisionPath {
  std::string project_id;
  std::string slug;
  std::int64_t rev = 0;

  static const app::decode::RecordDesc& record();
};

// /api/projects/{project_id}/wiki/subscriptions/{sub_id}
struct SubscriptionPath {
  std::string project_id;
  std::string sub_id;

  static const app::decode::RecordDesc& record();
};

}  // namespace scheduler::api
