#pragma once

// JSON-RPC 2.0 as the A2A endpoint (/rpc) and the MCP endpoint speak it: the
// error object, the response envelope and their builders, and the /rpc route.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/records/jsonrpc_id.hpp"
#include "app/http.hpp"
#include "app/router.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::jsonrpc {

using api::JsonRpcId;

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // left out when absent
};

// Every response the builders make holds exactly one of `result` and `error`.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> result;  // left out when absent
  std::optional<JsonRpcError> error;     // left out when absent
  std::optional<JsonRpcId> id;           // null when absent
};

JsonRpcError internal_error(std::string message);
JsonRpcError invalid_params(std::string message);
JsonRpcError invalid_request(std::string message);

JsonRpcResponse error_response(std::optional<JsonRpcId> id, JsonRpcError error);
JsonRpcResponse success_response(std::optional<JsonRpcId> id, nlohmann::json result);

// Keys in the order jsonrpc, result, error, id.
void write_json(support::JsonWriter& w, const JsonRpcError& e);
void write_json(support::JsonWriter& w, const JsonRpcResponse& r);
std::string to_json_text(const JsonRpcResponse& r);

// The 400 answer (plain text, "Request body didn't contain valid UTF-8: ...")
// to a body that is not UTF-8, the way every text body is refused; nothing
// for a valid one.
std::optional<app::Response> refuse_non_utf8(std::string_view body);

// POST /rpc, no authentication: always 200 with a JsonRpcResponse, except a
// body that is not UTF-8 (400, plain text, as any text body would be refused).
boost::asio::awaitable<app::Response> handle_rpc(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::jsonrpc
