#pragma once

// The configuration check of MCP server definitions: each transport's JSON
// Schema, compiled once on first use and shared read-only by every thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace valijson {
class Schema;
}  // namespace valijson

namespace scheduler::api::mcp_servers {

// "url" (non-empty text) with optional "headers" (text values), nothing else.
const valijson::Schema& http_config_schema();
// "command" (non-empty text) with optional "args" (texts) and "env" (text
// values), nothing else.
const valijson::Schema& stdio_config_schema();

// Checks the configuration against the schema of the transport ("stdio" or
// "http", exactly). ValidationFailed "transport_type must be 'stdio' or
// 'http', got '{}'" for another transport; for a configuration that breaks
// the schema "config{pointer}: {reason}", the JSON Pointer of the offending
// value ("config: {reason}" when it is the configuration itself).
Result<void> validate_transport_config(std::string_view transport_type, const nlohmann::json& config);

}  // namespace scheduler::api::mcp_servers
