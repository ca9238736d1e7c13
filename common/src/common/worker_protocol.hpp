#pragma once

// Records of the worker-sync protocol, shared by the server and by
// loomwright-worker. Keys are camelCase and members are written in
// declaration order. An optional member that is absent is left out of the
// written object (the server reads absent and null alike).
//
// The server decodes the request records with its own strict request decoder;
// the readers here are for the worker, which reads what the server answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace scheduler::common::worker_protocol {

// ---- Requests (worker -> server)

// The session a worker holds and what it is doing.
struct SessionState {
  std::string session_id;  // "sessionId"
  // "running", "waiting_for_event", "fetch_task"; any other word only heartbeats
  std::string status;
  std::optional<std::string> agent_session_id;  // "agentSessionId"
  // "taskIds": the ids of the tasks handed out for the session that the worker
  // holds (received and not yet reported). Absent: the worker does not name
  // them, and any sync but a fetch shows it holds all of them.
  std::optional<std::vector<std::int64_t>> task_ids;
};

// One agent message of a finished turn.
struct TurnMessagePayload {
  std::int64_t msg_seq = 0;  // "msgSeq"
  nlohmann::json payload;
};

// The result of a turn that ended since the worker's last sync.
struct SessionResult {
  std::string session_id;                         // "sessionId"
  std::optional<std::string> agent_session_id;    // "agentSessionId"
  std::vector<TurnMessagePayload> turn_messages;  // "turnMessages", may be left out
  std::optional<std::string> error;
  std::optional<std::string> error_kind;   // "errorKind": "cancelled", "stopped_by_user", else a failure
  std::optional<std::string> stderr_text;  // "stderr"
  bool has_pending_turn = false;           // "hasPendingTurn", may be left out
  // "taskIds": the ids of the tasks the turn ran, which its completion
  // settles. Absent: the session's oldest handed-out task is taken as the one.
  std::optional<std::vector<std::int64_t>> task_ids;
};

// Body of POST /api/worker/sync.
struct WorkerSyncRequest {
  std::optional<SessionState> session_state;    // "sessionState"; absent when the worker is idle
  std::optional<SessionResult> session_result;  // "sessionResult"
  // "workerId": the sending worker's own id, stored with the sessions it
  // claims; only the worker that claimed a session is served its tasks.
  std::optional<std::string> worker_id;
};

// Body of POST /api/worker/events.
struct WorkerMessageRequest {
  std::string session_id;    // "sessionId"
  std::string execution_id;  // "executionId"
  std::int64_t msg_seq = 0;  // "msgSeq"
  nlohmann::json payload;
  bool ephemeral = false;  // true: announced, never stored
  std::optional<std::string> worker_id;  // "workerId", as in WorkerSyncRequest
};

// Error kinds the server understands in SessionResult::error_kind.
inline constexpr std::string_view kErrorKindCancelled = "cancelled";
inline constexpr std::string_view kErrorKindStoppedByUser = "stopped_by_user";

// Status words of SessionState::status.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusWaitingForEvent = "waiting_for_event";
inline constexpr std::string_view kStatusFetchTask = "fetch_task";

// ---- Replies (server -> worker)

// A queued task handed to a worker.
struct WorkerTask {
  std::string execution_id;  // "executionId"
  std::string session_id;    // "sessionId"
  nlohmann::json task_payload;  // "taskPayload"
  // "taskId": the queued task's own id, which the worker names when it
  // reports the turn that ran it; absent from a server that sends none.
  std::optional<std::int64_t> task_id;
};

struct NoAction {};
struct SessionAssigned {
  std::string session_id;
  WorkerTask task;
};
struct PromptDelivery {
  std::string session_id;
  WorkerTask task;
};
struct TaskAvailable {
  std::string session_id;
};
struct SessionComplete {
  std::string session_id;
};
struct Command {
  std::string command;  // the server sends only "stop_turn"
};

inline constexpr std::string_view kCommandStopTurn = "stop_turn";

// The reply of POST /api/worker/sync: {"type": <variant word>, members...}.
using WorkerSyncResponse =
    std::variant<NoAction, SessionAssigned, PromptDelivery, TaskAvailable, SessionComplete, Command>;

// "no_action", "session_assigned", "prompt_delivery", "task_available",
// "session_complete", "command".
std::string_view type_word(const WorkerSyncResponse& response);

// ---- Writers: compact JSON text, members in declaration order. Text that is
// not valid UTF-8 is written with replacement characters instead of failing.

std::string to_json_text(const WorkerSyncRequest& request);
std::string to_json_text(const WorkerMessageRequest& request);
std::string to_json_text(const WorkerTask& task);
// "type" first, then the variant's members.
std::string to_json_text(const WorkerSyncResponse& response);

// ---- Readers (for the worker). The error names what did not fit.

std::expected<WorkerTask, std::string> read_worker_task(const nlohmann::json& value);
std::expected<WorkerSyncResponse, std::string> read_sync_response(const nlohmann::json& value);
std::expected<WorkerSyncResponse, std::string> read_sync_response_text(std::string_view text);

}  // namespace scheduler::common::worker_protocol
