#pragma once

// /mcp: the endpoint through which running agents coordinate. It speaks MCP
// over plain HTTP: one POST carries one JSON-RPC 2.0 message and gets one
// JSON answer (never an event stream). The caller is an agent session whose
// bearer token is its session id; the MCP session of the protocol is that
// agent session itself, so the endpoint keeps no state between requests.
//
// Every request, whatever its method, first passes the guard: a browser page
// that is not served from the loopback host cannot reach it (Origin), a
// client of another protocol revision is refused, and a session header that
// contradicts the bearer token is refused. A POST is then authenticated from
// its head alone, before its body is read.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp_tools.hpp"
#include "app/http.hpp"
#include "app/router.hpp"
#include "app/state.hpp"

namespace scheduler::api::mcp {

using mcp_tools::McpSessionContext;

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kServerName = "loomwright";
inline constexpr std::string_view kServerTitle = "Loomwright Coordination Server";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Whether a browser Origin names the loopback host: "http://" or "https://"
// then "localhost", "127.0.0.1" or "[::1]" (any letter case), ending there or
// followed by ':', '/' or '?'. So "http://localhost.example.com" and
// "http://127.0.0.10" are refused.
bool is_allowed_origin(std::string_view origin);

// The guard's refusal from the request head: 403 for an Origin that is not
// allowed (or not visible ASCII), 400 for an mcp-protocol-version other than
// the one spoken, 400 for an mcp-session-id that differs from the bearer
// token; both with an empty body. Nothing when the request may go on.
std::optional<app::Response> mcp_guard(const app::Headers& headers);

// The JSON-RPC handling of one POST body for an authenticated caller:
// initialize, ping, tools/list and tools/call (with the role and depth gates
// in front of the tools); notifications (no id) are answered 202 without
// running anything. Every other answer is a JSON-RPC response with status 200.
boost::asio::awaitable<app::Response> handle_mcp(const McpSessionContext& context, const app::AppState& state,
                                                 std::string_view body);

// GET and DELETE /mcp, once past the guard: 405, empty body.
boost::asio::awaitable<app::Response> method_not_allowed(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::mcp
