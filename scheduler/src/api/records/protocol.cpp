#include "api/records/protocol.hpp"

namespace scheduler::api {

namespace decode = app::decode;

const decode::RecordDesc& SessionState::record() {
  using R = SessionState;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::session_id>("sessionId"),
      decode::field<&R::status>("status"),
      decode::field<&R::agent_session_id>("agentSessionId"),
  };
  static constexpr decode::RecordDesc desc{"SessionState", fields};
  return desc;
}

const decode::RecordDesc& TurnMessagePayload::record() {
  using R = TurnMessagePayload;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::msg_seq>("msgSeq"),
      decode::field<&R::payload>("payload"),
  };
  static constexpr decode::RecordDesc desc{"TurnMessagePayload", fields};
  return desc;
}

const decode::RecordDesc& SessionResult::record() {
  using R = SessionResult;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::session_id>("sessionId"),
      decode::field<&R::agent_session_id>("agentSessionId"),
      decode::defaulted<&R::turn_messages>("turnMessages"),
      decode::field<&R::error>("error"),
      decode::field<&R::error_kind>("errorKind"),
      decode::field<&R::stderr_text>("stderr"),
      decode::defaulted<&R::has_pending_turn>("hasPendingTurn"),
  };
  static constexpr decode::RecordDesc desc{"SessionResult", fields};
  return desc;
}

const decode::RecordDesc& WorkerSyncRequest::record() {
  using R = WorkerSyncRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::defaulted<&R::session_state>("sessionState"),
      decode::defaulted<&R::session_result>("sessionResult"),
  };
  static constexpr decode::RecordDesc desc{"WorkerSyncRequest", fields};
  return desc;
}

const decode::RecordDesc& WorkerMessageRequest::record() {
  using R = WorkerMessageRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::session_id>("sessionId"),
      decode::field<&R::execution_id>("executionId"),
      decode::field<&R::msg_seq>("msgSeq"),
      decode::field<&R::payload>("payload"),
      decode::defaulted<&R::ephemeral>("ephemeral"),
  };
  static constexpr decode::RecordDesc desc{"WorkerMessageRequest", fields};
  return desc;
}

const decode::RecordDesc& JsonRpcRequest::record() {
  using R = JsonRpcRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::jsonrpc>("jsonrpc"),
      decode::field<&R::method>("method"),
      decode::field<&R::params>("params"),
      decode::field<&R::id>("id"),
  };
  static constexpr decode::RecordDesc desc{"JsonRpcRequest", fields};
  return desc;
}

}  // namespace scheduler::api
