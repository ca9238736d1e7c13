// The worker-sync bodies (POST /api/worker/sync and /api/worker/events) as
// the server decodes them, and the worker's reader of the server's replies.
// A body the server takes is written back by the worker's writer into text
// the server takes again, to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/records/protocol.hpp"
#include "app/decode/decode.hpp"
#include "common/worker_protocol.hpp"
#include "fuzz_check.hpp"

namespace decode = scheduler::app::decode;
namespace wp = scheduler::common::worker_protocol;

namespace {

// Compares only session_id, status and agent_session_id; a difference in these after the round
// trip aborts.
void same_state(const wp::SessionState& a, const wp::SessionState& b) {
  FUZZ_CHECK(a.session_id == b.session_id && a.status == b.status && a.agent_session_id == b.agent_session_id);
}

// Sizes are checked first, so indexing b's turn messages stays in range. Messages are then
// compared pairwise in order by msg_seq and payload.
void same_result(const wp::SessionResult& a, const wp::SessionResult& b) {
  FUZZ_CHECK(a.session_id == b.session_id && a.agent_session_id == b.agent_session_id);
  FUZZ_CHECK(a.error == b.error && a.error_kind == b.error_kind && a.stderr_text == b.stderr_text);
  FUZZ_CHECK(a.has_pending_turn == b.has_pending_turn);
  FUZZ_CHECK(a.turn_messages.size() == b.turn_messages.size());
  for (std::size_t i = 0; i < a.turn_messages.size(); ++i) {
    FUZZ_CHECK(a.turn_messages[i].msg_seq == b.turn_messages[i].msg_seq);
    FUZZ_CHECK(a.turn_messages[i].payload == b.turn_messages[i].payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte's remainder mod 3 picks what the rest is read as: 0 a sync request, 1 an events
  // message, 2 a server reply.
  switch (data[0] % 3) {
    case 0: {
      auto sync = decode::decode_json_text<wp::WorkerSyncRequest>(body);
      // A body the server refuses has nothing more to check.
      if (!sync) break;
      // The worker's writer encodes the decoded record, and the server's decoder must take that
      // text and yield the same fields.
      const std::string text = wp::to_json_text(*sync);
      auto again = decode::decode_json_text<wp::WorkerSyncRequest>(text);
      FUZZ_CHECK(again.has_value());
      // Presence must match before comparing, because the next line dereferences both optionals.
      FUZZ_CHECK(sync->session_state.has_value() == again->session_state.has_value());
      if (sync->session_state) same_state(*sync->session_state, *again->session_state);
      FUZZ_CHECK(sync->session_result.has_value() == again->session_result.has_value());
      if (sync->session_result) same_result(*sync->session_result, *again->session_result);
      break;
    }
    case 1: {
      auto message = decode::decode_json_text<wp::WorkerMessageRequest>(body);
      if (!message) break;
      const std::string text = wp::to_json_text(*message);
      auto again = decode::decode_json_text<wp::WorkerMessageRequest>(text);
      FUZZ_CHECK(again.has_value());
      // Ids, sequence number, ephemeral flag and payload must all survive the round trip.
      FUZZ_CHECK(message->session_id == again->session_id && message->execution_id == again->execution_id);
      FUZZ_CHECK(message->msg_seq == again->msg_seq && message->ephemeral == again->ephemeral);
      FUZZ_CHECK(message->payload == again->payload);
      break;
    }
    default: {
      // The worker's side: the server's reply, read back.
      auto reply = wp::read_sync_response_text(body);
      if (!reply) break;
      const std::string text = wp::to_json_text(*reply);
      auto again = wp::read_sync_response_text(text);
      FUZZ_CHECK(again.has_value());
      // A reply read back is compared only by its type word.
      FUZZ_CHECK(wp::type_word(*reply) == wp::type_word(*again));
      break;
    }
  }
  return 0;
}
