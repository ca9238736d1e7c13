#pragma once

// The coordination tools that running agents call through /mcp: their fixed
// definitions (names, titles, descriptions, input schemas), which of them a
// caller is offered by its role and depth, the check of a call's arguments
// against the tool's schema, and the three tools themselves.
//
// The definitions are the agents' only documentation of the tools, and the
// schema a tool enforces is compiled from the very inputSchema it lists.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "api/jsonrpc.hpp"
#include "app/state.hpp"

namespace valijson {
class Schema;
}  // namespace valijson

namespace scheduler::api::mcp_tools {

// The authenticated caller of /mcp, built once per request.
using McpSessionContext = auth::AuthenticatedSession;

// A tool's answer: the MCP tool result object
// {"content": [{"text": result as compact JSON, "type": "text"}], "isError": false},
// or the JSON-RPC error to answer with (-32602 for a refusal caused by the
// request, -32603 for a failure of the server).
using ToolOutcome = std::expected<nlohmann::json, jsonrpc::JsonRpcError>;

// Freshly built definitions {description, inputSchema, name, title}.
nlohmann::json release_definition();
nlohmann::json delegate_definition();
nlohmann::json escalate_definition();

// The validators, compiled from the definitions on first use and shared
// read-only afterwards.
const valijson::Schema& release_schema();
const valijson::Schema& delegate_schema();
const valijson::Schema& escalate_schema();

// The whole tools/list answer: a root lead gets delegate, release and
// escalate (only escalate once its depth has reached max_depth), a sub-lead
// delegate and release, a leaf nothing.
jsonrpc::JsonRpcResponse list_tools(const McpSessionContext& context, std::optional<JsonRpcId> id);

// -32602 with "{pointer}: {reason}" for the first error the validator finds
// (the reason alone when the arguments value itself is at fault).
std::expected<void, jsonrpc::JsonRpcError> validate_arguments(const valijson::Schema& schema,
                                                              const nlohmann::json& arguments);

// The tool result object around a result value.
nlohmann::json tool_result(const nlohmann::json& result);

// The tools. Each checks its arguments first; none looks at the caller's
// role or depth (the endpoint's gates do).
boost::asio::awaitable<ToolOutcome> delegate(nlohmann::json arguments, const McpSessionContext& context,
                                             const app::AppState& state);
boost::asio::awaitable<ToolOutcome> release(nlohmann::json arguments, const McpSessionContext& context,
                                            const app::AppState& state);
boost::asio::awaitable<ToolOutcome> escalate(nlohmann::json arguments, const McpSessionContext& context,
                                             const app::AppState& state);

}  // namespace scheduler::api::mcp_tools
