#include "api/records/protocol.hpp"

namespace scheduler::app::decode {

namespace wp = common::worker_protocol;

// The worker's texts carry what agents printed (errors, stderr) and are kept
// as they came: they reach storage only inside JSON payloads, where U+0000
// stays escaped. Refusing them would leave a worker resending a result the
// server can never take.

const RecordDesc& RecordOf<wp::SessionState>::get() {
  using R = wp::SessionState;
  static constexpr FieldDesc fields[] = {
      field<&R::session_id>("sessionId"),
      field<&R::status>("status"),
      field<&R::agent_session_id>("agentSessionId"),
      defaulted<&R::task_ids>("taskIds"),
  };
  static constexpr RecordDesc desc{"SessionState", fields, NulInText::Allowed};
  return desc;
}

const RecordDesc& RecordOf<wp::TurnMessagePayload>::get() {
  using R = wp::TurnMessagePayload;
  static constexpr FieldDesc fields[] = {
      field<&R::msg_seq>("msgSeq"),
      field<&R::payload>("payload"),
  };
  static constexpr RecordDesc desc{"TurnMessagePayload", fields, NulInText::Allowed};
  return desc;
}

const RecordDesc& RecordOf<wp::SessionResult>::get() {
  using R = wp::SessionResult;
  static constexpr FieldDesc fields[] = {
      field<&R::session_id>("sessionId"),
      field<&R::agent_session_id>("agentSessionId"),
      defaulted<&R::turn_messages>("turnMessages"),
      field<&R::error>("error"),
      field<&R::error_kind>("errorKind"),
      field<&R::stderr_text>("stderr"),
      defaulted<&R::has_pending_turn>("hasPendingTurn"),
      defaulted<&R::task_ids>("taskIds"),
  };
  static constexpr RecordDesc desc{"SessionResult", fields, NulInText::Allowed};
  return desc;
}

const RecordDesc& RecordOf<wp::WorkerSyncRequest>::get() {
  using R = wp::WorkerSyncRequest;
  static constexpr FieldDesc fields[] = {
      defaulted<&R::session_state>("sessionState"),
      defaulted<&R::session_result>("sessionResult"),
      defaulted<&R::worker_id>("workerId"),
  };
  static constexpr RecordDesc desc{"WorkerSyncRequest", fields, NulInText::Allowed};
  return desc;
}

const RecordDesc& RecordOf<wp::WorkerMessageRequest>::get() {
  using R = wp::WorkerMessageRequest;
  static constexpr FieldDesc fields[] = {
      field<&R::session_id>("sessionId"),
      field<&R::execution_id>("executionId"),
      field<&R::msg_seq>("msgSeq"),
      field<&R::payload>("payload"),
      defaulted<&R::ephemeral>("ephemeral"),
      defaulted<&R::worker_id>("workerId"),
  };
  static constexpr RecordDesc desc{"WorkerMessageRequest", fields, NulInText::Allowed};
  return desc;
}

}  // namespace scheduler::app::decode

namespace scheduler::api {

namespace decode = app::decode;

// Its texts are only compared, never stored; the tools judge their own
// arguments.
const decode::RecordDesc& JsonRpcRequest::record() {
  using R = JsonRpcRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::jsonrpc>("jsonrpc"),
      decode::field<&R::method>("method"),
      decode::field<&R::params>("params"),
      decode::field<&R::id>("id"),
  };
  static constexpr decode::RecordDesc desc{"JsonRpcRequest", fields, decode::NulInText::Allowed};
  return desc;
}

}  // namespace scheduler::api
