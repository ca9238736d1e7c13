#pragma once

// The A2A methods of the /rpc endpoint. They are recognised by their exact
// names but not served: sessions replaced the task model they were written
// for, so each answers a JSON-RPC internal error that says so.

#include <optional>

#include <nlohmann/json.hpp>

#include "api/jsonrpc.hpp"

namespace scheduler::api::handlers::a2a {

// "SendMessage"
jsonrpc::JsonRpcResponse send_message(std::optional<JsonRpcId> id);
// "GetTask"
jsonrpc::JsonRpcResponse get_task(std::optional<JsonRpcId> id);
// "CancelTask"
jsonrpc::JsonRpcResponse cancel_task(std::optional<JsonRpcId> id);

}  // namespace scheduler::api::handlers::a2a
