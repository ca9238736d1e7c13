#pragma once

// The agents API under /api/agents: list, read, create, change and delete the
// named agent configurations, each bound to one driver. Deletion is soft: the
// row stays with deleted_at set and vanishes from every read here, and its
// name becomes free again.

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/records/responses.hpp"
#include "app/http.hpp"
#include "app/router.hpp"
#include "db/agents.hpp"
#include "support/error.hpp"

namespace scheduler::api::agents {

// Longest description accepted at creation, in bytes.
inline constexpr std::size_t kMaxDescriptionBytes = 1000;

// Stored configuration text that does not parse is answered as an empty object,
// a sandbox configuration that does not parse as null (each with a warning).
AgentResponse agent_to_response(db::Agent agent);

// ValidationFailed "description must be max 1000 chars" for a description over
// 1000 bytes (not trimmed).
Result<void> check_description(std::string_view description);

// GET /api/agents: 200, every live agent ordered by name.
boost::asio::awaitable<app::Response> list_agents(const app::AppState& state, app::Request& request);
// POST /api/agents: 201 with the new agent.
boost::asio::awaitable<app::Response> create_agent(const app::AppState& state, app::Request& request);
// GET /api/agents/{id}
boost::asio::awaitable<app::Response> get_agent(const app::AppState& state, app::Request& request);
// PATCH /api/agents/{id}: the fields given; the driver never changes.
boost::asio::awaitable<app::Response> update_agent(const app::AppState& state, app::Request& request);
// DELETE /api/agents/{id}: 204; refused while the agent has sessions that have not ended.
boost::asio::awaitable<app::Response> delete_agent(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::agents
