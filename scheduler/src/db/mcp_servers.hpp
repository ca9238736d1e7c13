#pragma once

// MCP server definitions: the row record, its decoder and the read of one
// server. Servers are deleted outright; the MCP server registry API issues its
// own listing and writes.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::mcp_servers {

struct McpServer {
  std::string id;
  std::string name;
  std::string transport_type;  // "stdio" or "http"
  nlohmann::json config;       // any JSON value as stored; {} when the text is not JSON
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
};

// The stored configuration text as a JSON value; a text that is not one JSON
// document gives an empty object, without error (shared with the project
// attachment rows).
nlohmann::json config_from_text(std::string_view text);

// Decodes a row holding id, name, transport_type, config, created_at and updated_at.
Result<McpServer> mcp_server_from_row(const Row& row);

// The server with this id. NotFound "MCP server not found: {id}"; another
// failure Database "fetch MCP server failed: {}".
Result<McpServer> get_by_id(Conn& c, std::string_view id);

}  // namespace scheduler::db::mcp_servers

namespace scheduler::db {
using mcp_servers::McpServer;
}  // namespace scheduler::db
