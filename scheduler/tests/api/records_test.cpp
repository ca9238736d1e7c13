/*
 * Checks how the API response builders turn stored event, session and execution rows, and prepared
 * agent records, into JSON text with a fixed key order, and whether each optional field is written
 * as null or left out. Stored payload and metadata text is parsed back into JSON, with different
 * fallbacks when it does not parse. The last test drives the JSON writer directly to check string
 * escaping and the replacement of invalid UTF-8 bytes.
 */
#include "api/records/responses.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace scheduler::api {
namespace {

// Parses a fixed RFC 3339 timestamp; every text passed here parses, so value() holds a result.
support::UtcTime at(std::string_view text) { return support::parse_rfc3339(text).value(); }

// A full event row that each event test copies and changes; msg_seq is 0, so the key's presence
// depends on whether the field is set, not on its value.
db::Event event_row() {
  db::Event e;
  e.id = 12;
  e.execution_id = "e1";
  e.session_id = "s1";
  e.event_type = "message";
  e.payload = R"({"role":"ROLE_AGENT","parts":[{"text":"hi"}]})";
  e.msg_seq = 0;
  e.created_at = at("2025-03-01T10:20:30Z");
  return e;
}

// Sets slug and last_progress_at too, yet neither key appears in the session response text below.
db::Session session_row() {
  db::Session s;
  s.id = "s1";
  s.execution_id = "e1";
  s.agent_id = "a1";
  s.base_commit_sha = "abc123";
  s.status = "working";
  s.metadata = R"({"k":1})";
  s.slug = "lead";
  s.recovery_attempts = 2;
  s.created_at = at("2025-03-01T10:20:30Z");
  s.updated_at = at("2025-03-01T10:21:00Z");
  s.last_progress_at = at("2025-03-01T10:21:00Z");
  return s;
}

TEST(EventResponse, KeysInOrderAndMsgSeqLeftOutWhenAbsent) {
  // The payload is written back as parsed JSON, so its keys come out sorted (parts before role)
  // rather than in stored order, and the Z timestamp gains a +00:00 offset.
  EXPECT_EQ(to_json_text(event_to_response(event_row())),
            R"({"id":12,"execution_id":"e1","session_id":"s1","event_type":"message",)"
            R"("payload":{"parts":[{"text":"hi"}],"role":"ROLE_AGENT"},"msg_seq":0,)"
            R"("created_at":"2025-03-01T10:20:30+00:00"})");

  // With both fields unset, session_id is still written as null while the msg_seq key is left out
  // entirely.
  db::Event bare = event_row();
  bare.session_id.reset();
  bare.msg_seq.reset();
  bare.event_type = "state_change";
  bare.payload = R"({"from":"submitted","to":"working"})";
  EXPECT_EQ(to_json_text(event_to_response(bare)),
            R"({"id":12,"execution_id":"e1","session_id":null,"event_type":"state_change",)"
            R"("payload":{"from":"submitted","to":"working"},"created_at":"2025-03-01T10:20:30+00:00"})");
}

TEST(EventResponse, PayloadTextThatIsNotJsonBecomesAString) {
  struct Case {
    std::string stored;
    nlohmann::json answered;
  };
  // Text that parses as a whole, surrounding whitespace included, is answered as that JSON value;
  // anything else, even empty text or valid JSON followed by extra words, is answered as the raw
  // text in a JSON string.
  const Case cases[] = {
      {"", nlohmann::json("")},
      {"42", nlohmann::json(42)},
      {" [1, 2] \n", nlohmann::json::array({1, 2})},
      {"hello", nlohmann::json("hello")},
      {R"({"a":1} trailing)", nlohmann::json(R"({"a":1} trailing)")},
  };
  for (const auto& c : cases) {
    db::Event e = event_row();
    e.payload = c.stored;
    EXPECT_EQ(event_to_response(e).payload, c.answered) << c.stored;
  }
}

// The first text has base_commit_sha and nulls for the other optionals; in the second, set values
// replace those nulls while the unset base_commit_sha key disappears.
TEST(SessionResponse, BaseCommitLeftOutWhenAbsentOtherOptionalsNull) {
  EXPECT_EQ(to_json_text(sessions::session_to_response(session_row())),
            R"({"id":"s1","execution_id":"e1","parent_session_id":null,"agent_id":"a1",)"
            R"("agent_session_id":null,"cwd":null,"worktree_path":null,"base_commit_sha":"abc123",)"
            R"("status":"working","recovery_attempts":2,"metadata":{"k":1},)"
            R"("created_at":"2025-03-01T10:20:30+00:00","updated_at":"2025-03-01T10:21:00+00:00",)"
            R"("completed_at":null})");

  db::Session s = session_row();
  s.base_commit_sha.reset();
  s.parent_session_id = "p1";
  s.agent_session_id = "as1";
  s.cwd = "/w";
  s.worktree_path = "/w/t";
  s.status = "completed";
  s.completed_at = at("2025-03-01T11:00:00Z");
  EXPECT_EQ(to_json_text(sessions::session_to_response(s)),
            R"({"id":"s1","execution_id":"e1","parent_session_id":"p1","agent_id":"a1",)"
            R"("agent_session_id":"as1","cwd":"/w","worktree_path":"/w/t",)"
            R"("status":"completed","recovery_attempts":2,"metadata":{"k":1},)"
            R"("created_at":"2025-03-01T10:20:30+00:00","updated_at":"2025-03-01T10:21:00+00:00",)"
            R"("completed_at":"2025-03-01T11:00:00+00:00"})");
}

// Unlike event payloads, unparseable or empty metadata becomes an empty object rather than a
// string, while valid non-object JSON such as an array or a number is kept; sessions and
// executions follow the same rule.
TEST(SessionAndExecutionResponse, MetadataFallsBackToAnEmptyObject) {
  struct Case {
    std::string stored;
    nlohmann::json answered;
  };
  const Case cases[] = {
      {"not json", nlohmann::json::object()},
      {"", nlohmann::json::object()},
      {"[1,2]", nlohmann::json::array({1, 2})},
      {"7", nlohmann::json(7)},
  };
  for (const auto& c : cases) {
    db::Session s = session_row();
    s.metadata = c.stored;
    EXPECT_EQ(sessions::session_to_response(s).metadata, c.answered) << c.stored;
    db::Execution e;
    e.metadata = c.stored;
    EXPECT_EQ(executions::execution_to_response(e).metadata, c.answered) << c.stored;
  }
}

TEST(ExecutionResponse, KeysInOrder) {
  db::Execution e;
  e.id = "e1";
  e.project_id = "p1";
  e.context_id = "c1";
  e.status = "input-required";
  e.metadata = "{}";
  e.max_depth = 3;
  e.max_width = 5;
  e.created_at = at("2025-03-01T10:20:30Z");
  e.updated_at = at("2025-03-01T10:20:31Z");
  EXPECT_EQ(to_json_text(executions::execution_to_response(e)),
            R"({"id":"e1","project_id":"p1","parent_execution_id":null,"context_id":"c1",)"
            R"("status":"input-required","title":null,"metadata":{},"max_depth":3,"max_width":5,)"
            R"("created_at":"2025-03-01T10:20:30+00:00","updated_at":"2025-03-01T10:20:31+00:00",)"
            R"("completed_at":null})");
}

TEST(AgentAndPoolAgentResponse, KeysInOrderWithNulls) {
  // Timestamps here are already formatted text and are written exactly as given; unset
  // description, sandbox_config and system_prompt come out null, and a false enabled is still
  // written.
  AgentResponse a;
  a.id = "a1";
  a.name = "coder";
  a.agent_type = "claude_sdk";
  a.driver_id = "d1";
  a.config = nlohmann::json{{"model", "x"}};
  a.enabled = false;
  a.created_at = "2025-03-01T10:20:30+00:00";
  a.updated_at = "2025-03-01T10:20:30+00:00";
  EXPECT_EQ(to_json_text(a),
            R"({"id":"a1","name":"coder","description":null,"agent_type":"claude_sdk","driver_id":"d1",)"
            R"("config":{"model":"x"},"sandbox_config":null,"system_prompt":null,"enabled":false,)"
            R"("created_at":"2025-03-01T10:20:30+00:00","updated_at":"2025-03-01T10:20:30+00:00"})");

  // Fields go in as agent_id, name, description, agent_type, which is also the written key order;
  // an empty list becomes [].
  const std::vector<ProjectAgent> pool = {{"a1", "coder", std::nullopt, "claude_sdk"},
                                          {"a2", "critic", "reviews", "acp"}};
  EXPECT_EQ(to_json_text(pool),
            R"([{"agent_id":"a1","name":"coder","description":null,"agent_type":"claude_sdk"},)"
            R"({"agent_id":"a2","name":"critic","description":"reviews","agent_type":"acp"}])");
  EXPECT_EQ(to_json_text(std::vector<ProjectAgent>{}), "[]");
}

TEST(JsonWriter, EscapesTextAndReplacesInvalidUtf8) {
  support::JsonWriter w;
  w.begin_object();
  w.key("t");
  w.string("q\"b\\n\n\t\x01\x7f \xC3\xA9 \xFF!");
  w.key("v");
  // value() applies the same replacement to text held inside an nlohmann::json string.
  w.value(nlohmann::json("bad \xFF"));
  w.end_object();
  EXPECT_EQ(w.str(), "{\"t\":\"q\\\"b\\\\n\\n\\t\\u0001\x7f \xC3\xA9 \xEF\xBF\xBD!\",\"v\":\"bad \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace scheduler::api
