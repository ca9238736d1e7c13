/*
 * Answers each of the three A2A methods with a JSON-RPC error response that is built from the
 * caller's id and an internal error; none reads parameters or touches state.
 */
#include "api/handlers/a2a.hpp"

#include <utility>

namespace scheduler::api::handlers::a2a {

// The request id goes back unchanged, so the client can match this error to the call it made.
jsonrpc::JsonRpcResponse send_message(std::optional<JsonRpcId> id) {
  return jsonrpc::error_response(
      std::move(id), jsonrpc::internal_error("not implemented — A2A message/send being redesigned for session model"));
}

jsonrpc::JsonRpcResponse get_task(std::optional<JsonRpcId> id) {
  return jsonrpc::error_response(
      std::move(id), jsonrpc::internal_error("not implemented — tasks/get being redesigned for session model"));
}

jsonrpc::JsonRpcResponse cancel_task(std::optional<JsonRpcId> id) {
  return jsonrpc::error_response(std::move(id), jsonrpc::internal_error("CancelTask not yet implemented"));
}

}  // namespace scheduler::api::handlers::a2a
