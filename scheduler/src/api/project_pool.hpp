#pragma once

// A project's agent pool (the agents its executions may use) and its attached
// MCP servers. Every route answers 404 "project not found: {id}" for a
// missing or deleted project before anything else.
//
//   GET    /api/projects/{id}/agents                        200, enabled live agents by name
//   POST   /api/projects/{id}/agents                        204 (again: no change)
//   DELETE /api/projects/{id}/agents/{agent_id}             204
//   GET    /api/projects/{id}/mcp-servers                   200, attached servers by name
//   POST   /api/projects/{id}/mcp-servers                   204 (again: no change)
//   DELETE /api/projects/{id}/mcp-servers/{mcp_server_id}   204

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "app/router.hpp"

namespace scheduler::api::projects {

boost::asio::awaitable<app::Response> list_project_agents(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> add_project_agent(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> remove_project_agent(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_project_mcp_servers(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> add_project_mcp_server(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> remove_project_mcp_server(const app::AppState& state, app::Request& request);

}  // namespace scheduler::api::projects
