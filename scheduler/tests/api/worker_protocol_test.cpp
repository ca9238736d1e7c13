// The worker-sync records as the worker program writes and reads them, checked
// against the server's strict decoder so both sides keep speaking one format.

#include "common/worker_protocol.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/records/protocol.hpp"
#include "app/decode/decode.hpp"

namespace scheduler::common::worker_protocol {
namespace {

using nlohmann::json;

// Every optional member of the request is set. The request is written with to_json_text and read
// back through the server's decode_json_text, so each field must survive the trip.
// agent_session_id is never set on the result, so it must come back empty.
TEST(WorkerProtocol, RequestsWrittenByTheWorkerDecodeOnTheServer) {
  WorkerSyncRequest full;
  full.session_state = SessionState{"s1", "waiting_for_event", "agent-1"};
  SessionResult result;
  result.session_id = "s2";
  result.turn_messages.push_back({7, json{{"parts", json::array({{{"text", "hi \xff"}}})}}});
  result.error = "boom";
  result.error_kind = "cancelled";
  result.stderr_text = "trace";
  result.has_pending_turn = true;
  full.session_result = result;

  auto decoded = app::decode::decode_json_text<WorkerSyncRequest>(to_json_text(full));
  // The decode yields a value-or-error, and `<<` puts the decoder's message into the failure
  // report.
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_TRUE(decoded->session_state);
  EXPECT_EQ(decoded->session_state->status, "waiting_for_event");
  EXPECT_EQ(decoded->session_state->agent_session_id, "agent-1");
  ASSERT_TRUE(decoded->session_result);
  const SessionResult& back = *decoded->session_result;
  EXPECT_EQ(back.session_id, "s2");
  EXPECT_FALSE(back.agent_session_id);
  ASSERT_EQ(back.turn_messages.size(), 1U);
  EXPECT_EQ(back.turn_messages[0].msg_seq, 7);
  // Bad UTF-8 from an agent is replaced, never a reason to fail the report.
  EXPECT_EQ(back.turn_messages[0].payload["parts"][0]["text"], "hi \xEF\xBF\xBD");
  EXPECT_EQ(back.error, "boom");
  EXPECT_EQ(back.error_kind, "cancelled");
  EXPECT_EQ(back.stderr_text, "trace");
  EXPECT_TRUE(back.has_pending_turn);

  // A request with nothing set writes as "{}", so unset optional members are left out rather than
  // written as null.
  EXPECT_EQ(to_json_text(WorkerSyncRequest{}), "{}");

  // The members are built in the order sessionId, executionId, msgSeq, payload, ephemeral, and the
  // expected text keeps that key order. The negative msgSeq passes through unchanged.
  WorkerMessageRequest event{"s", "e", -3, json::array({1, "x"}), true};
  EXPECT_EQ(to_json_text(event),
            R"({"sessionId":"s","executionId":"e","msgSeq":-3,"payload":[1,"x"],"ephemeral":true})");
  auto event_back = app::decode::decode_json_text<WorkerMessageRequest>(to_json_text(event));
  ASSERT_TRUE(event_back) << event_back.error();
  EXPECT_EQ(event_back->msg_seq, -3);
  EXPECT_TRUE(event_back->ephemeral);
}

// Each reply variant must write "type" as its first key, and reading its text back and writing it
// again must give the same text. The taskPayload keys come out as "agentId" then "message"
// although the task was built with "message" first, because nlohmann::json objects keep keys
// sorted.
TEST(WorkerProtocol, RepliesAreWrittenTypeFirstAndReadBack) {
  WorkerTask task{"e1", "s1", json{{"message", "go"}, {"agentId", "a"}}};
  struct Case {
    WorkerSyncResponse response;
    std::string text;
  };
  // The task_available case puts an escaped quote in the session id, so escaping must survive both
  // the writer and read_sync_response_text.
  const Case cases[] = {
      {NoAction{}, R"({"type":"no_action"})"},
      {SessionAssigned{"s1", task},
       R"({"type":"session_assigned","sessionId":"s1","task":{"executionId":"e1","sessionId":"s1","taskPayload":{"agentId":"a","message":"go"}}})"},
      {PromptDelivery{"s1", task},
       R"({"type":"prompt_delivery","sessionId":"s1","task":{"executionId":"e1","sessionId":"s1","taskPayload":{"agentId":"a","message":"go"}}})"},
      {TaskAvailable{"s\"2"}, R"({"type":"task_available","sessionId":"s\"2"})"},
      {SessionComplete{"s3"}, R"({"type":"session_complete","sessionId":"s3"})"},
      {Command{"stop_turn"}, R"({"type":"command","command":"stop_turn"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(c.response), c.text);
    auto back = read_sync_response_text(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(to_json_text(*back), c.text);
  }
}

// Malformed replies must come back as an error value carrying an exact message, never an
// exception. The last prompt_delivery case shows that fields nested in "task" are checked too:
// taskPayload is missing there.
TEST(WorkerProtocol, MalformedRepliesAreErrorsNotCrashes) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"not json", "sync reply is not JSON"},
      {"[]", "sync reply is not an object"},
      {R"({"sessionId":"s"})", "missing field `type`"},
      {R"({"type":7})", "field `type` is not a string"},
      {R"({"type":"reboot"})", "unknown sync reply type `reboot`"},
      {R"({"type":"task_available"})", "missing field `sessionId`"},
      {R"({"type":"session_assigned","sessionId":"s"})", "missing field `task`"},
      {R"({"type":"prompt_delivery","sessionId":"s","task":{"executionId":"e","sessionId":"s"}})",
       "missing field `taskPayload`"},
      {R"({"type":"command"})", "missing field `command`"},
  };
  for (const auto& c : cases) {
    auto read = read_sync_response_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace scheduler::common::worker_protocol
