#pragma once

// Bodies of the two machine protocols: the worker-sync protocol (camelCase
// keys) and the JSON-RPC request shared by the A2A and MCP endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records/jsonrpc_id.hpp"
#include "app/decode/decode.hpp"
#include "common/worker_protocol.hpp"

namespace scheduler::api {

// The worker-sync records are shared with the worker program; the server
// reads them with its strict request decoder.
using common::worker_protocol::SessionResult;
using common::worker_protocol::SessionState;
using common::worker_protocol::TurnMessagePayload;
using common::worker_protocol::WorkerMessageRequest;
using common::worker_protocol::WorkerSyncRequest;
using common::worker_protocol::WorkerSyncResponse;
using common::worker_protocol::WorkerTask;

// A JSON-RPC 2.0 request (the A2A endpoint and the MCP endpoint).
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  std::optional<nlohmann::json> params;  // null counts as absent
  std::optional<JsonRpcId> id;           // null counts as absent

  static const app::decode::RecordDesc& record();
};

}  // namespace scheduler::api

namespace scheduler::app::decode {

template <>
struct RecordOf<common::worker_protocol::SessionState> {
  static const RecordDesc& get();
};
template <>
struct RecordOf<common::worker_protocol::TurnMessagePayload> {
  static const RecordDesc& get();
};
template <>
struct RecordOf<common::worker_protocol::SessionResult> {
  static const RecordDesc& get();
};
template <>
struct RecordOf<common::worker_protocol::WorkerSyncRequest> {
  static const RecordDesc& get();
};
template <>
struct RecordOf<common::worker_protocol::WorkerMessageRequest> {
  static const RecordDesc& get();
};

}  // namespace scheduler::app::decode
