#pragma once

// Bodies of the two machine protocols: the worker-sync protocol (camelCase
// keys) and the JSON-RPC request shared by the A2A and MCP endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/decode/decode.hpp"

namespace scheduler::api {

// The session a worker holds and what it is doing.
struct SessionState {
  std::string session_id;  // "sessionId"
  std::string status;      // "running", "waiting_for_event", "fetch_task", or any other word
  std::optional<std::string> agent_session_id;  // "agentSessionId"

  static const app::decode::RecordDesc& record();
};

// One agent message of a finished turn.
struct TurnMessagePayload {
  std::int64_t msg_seq = 0;  // "msgSeq"
  nlohmann::json payload;

  static const app::decode::RecordDesc& record();
};

// The result of a turn that ended since the worker's last sync.
struct SessionResult {
  std::string session_id;                       // "sessionId"
  std::optional<std::string> agent_session_id;  // "agentSessionId"
  std::vector<TurnMessagePayload> turn_messages;  // "turnMessages", may be left out
  std::optional<std::string> error;
  std::optional<std::string> error_kind;  // "errorKind"
  std::optional<std::string> stderr_text;  // "stderr"
  bool has_pending_turn = false;           // "hasPendingTurn", may be left out

  static const app::decode::RecordDesc& record();
};

// POST /api/worker/sync
struct WorkerSyncRequest {
  std::optional<SessionState> session_state;    // "sessionState"
  std::optional<SessionResult> session_result;  // "sessionResult"

  static const app::decode::RecordDesc& record();
};

// POST /api/worker/events
struct WorkerMessageRequest {
  std::string session_id;    // "sessionId"
  std::string execution_id;  // "executionId"
  std::int64_t msg_seq = 0;  // "msgSeq"
  nlohmann::json payload;
  bool ephemeral = false;  // may be left out

  static const app::decode::RecordDesc& record();
};

// A JSON-RPC 2.0 request (the A2A endpoint and the MCP endpoint).
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  std::optional<nlohmann::json> params;  // null counts as absent
  std::optional<nlohmann::json> id;      // null counts as absent

  static const app::decode::RecordDesc& record();
};

}  // namespace scheduler::api
