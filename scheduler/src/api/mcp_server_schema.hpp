#pragma once

// The configuration check of MCP server definitions: each transport's JSON
// Schema, compiled once on first use and shared read-only by every thread.

#include <string>
#include <string_view>
#include <vector>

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

// The JSON Pointer ("" for the document itself, "/a/0" ...) of the value that
// a validation error's context names in `document`, the value validated. The
// validator writes the path as "<root>" followed by one "[name]" or "[index]"
// per step, which cannot tell a member named "0" from an array position;
// walking the document along the path can.
std::string json_pointer(const nlohmann::json& document, const std::vector<std::string>& context);

}  // namespace scheduler::api::mcp_servers
