#pragma once

// The MCP server registry: definitions of MCP servers that an agent starts as
// a local process ("stdio") or reaches over HTTP ("http"), each with a
// configuration that satisfies its transport's schema. Projects attach them;
// tasks carry the attached definitions to the workers. Definitions are
// deleted outright, and only while no project needs them.
//
//   GET    /api/mcp-servers        200, every definition by name
//   POST   /api/mcp-servers        201, the new definition
//   GET    /api/mcp-servers/{id}   200
//   PATCH  /api/mcp-servers/{id}   200, the definition as stored afterwards
//   DELETE /api/mcp-servers/{id}   204

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/http.hpp"
#include "app/router.hpp"
#include "db/mcp_servers.hpp"
#include "support/error.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::mcp_servers {

// One definition as answered; keys in this order.
struct McpServerResponse {
  std::string id;
  std::string name;
  std::string transport_type;
  nlohmann::json config;
  std::string created_at;  // "2025-03-01T10:20:30+00:00"
  std::string updated_at;
};

McpServerResponse to_response(db::McpServer server);
void write_json(support::JsonWriter& w, const McpServerResponse& r);

// ValidationFailed "name 'loomwright' is reserved" for the reserved word in
// any letter case.
Result<void> check_reserved_name(std::string_view name);

// The configuration without its top-level member "type" (an object), or as
// given (anything else, which the schema then refuses).
nlohmann::json without_type(nlohmann::json config);

boost::asio::awaitable<app::Response> list_mcp_servers(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> create_mcp_server(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> get_mcp_server(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> update_mcp_server(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> delete_mcp_server(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::mcp_servers
