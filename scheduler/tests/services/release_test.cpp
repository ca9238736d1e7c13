/*
 * Tests the release tool through the MCP fixture on both backends. A caller releases one of its
 * child sessions, which ends that child's live subtree. Each release stores one state change per
 * ended session, stores a platform record on the caller, and announces all of these. The helpers
 * read session statuses and the state_change payloads of execution e1, and release_record builds
 * the exact record text expected. Refusals must leave every row as it was, and storage failures
 * show which changes survive.
 */
#include "services/release.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/mcp_fixture.hpp"
#include "services/rows.hpp"

namespace {

using lwtest::mcp::insert_execution;
using lwtest::mcp::insert_session;
using nlohmann::json;
using scheduler::db::Conn;

class Release : public lwtest::mcp::McpTest {
 protected:
  std::string status(const std::string& id) {
    std::string out;
    with_conn([&](Conn& c) { out = lwtest::rows::status_of(c, "sessions", id); });
    return out;
  }
  std::vector<json> state_changes(const std::string& id) {
    std::vector<json> out;
    with_conn([&](Conn& c) { out = lwtest::rows::state_changes(c, "e1", id); });
    return out;
  }
  // Built by concatenation so that a string comparison with the stored record holds: the keys stay
  // in this order with no spaces. For example, target "idle" with ended 1 gives
  // sessions_terminated 1.
  std::string release_record(const std::string& target, int ended) {
    return R"({"parts":[{"data":{"sessions_terminated":)" + std::to_string(ended) + R"(,"target_session_id":")" +
           target + R"(","type":"release"}}],"role":"ROLE_AGENT"})";
  }
};

TEST_P(Release, EndsTheChildsSubtreeAndRecordsTheCount) {
  // Three children of root with their own descendants, each released in turn.
  with_conn([](Conn& c) {
    insert_session(c, {.id = "idle", .parent = "root", .status = "input-required", .slug = "idle-ant"});
    insert_session(c, {.id = "new", .parent = "root", .status = "submitted", .slug = "new-fox"});
    insert_session(c, {.id = "busy", .parent = "root", .status = "working", .slug = "busy-bee"});
    insert_session(c, {.id = "busy-idle", .parent = "busy", .status = "input-required", .slug = "a-b"});
    insert_session(c, {.id = "busy-failed", .parent = "busy", .status = "failed", .slug = "c-d"});
    insert_session(c, {.id = "busy-deep", .parent = "busy-failed", .status = "working", .slug = "e-f"});
  });
  struct Case {
    const char* target;
    std::map<std::string, std::string> after;  // every session of its subtree
    int ended;
  };
  // A waiting session ends as completed, and a submitted or working one ends as canceled. For
  // "busy" the count is 3 (busy, busy-idle, busy-deep), since busy-failed was already terminal and
  // is not counted.
  const Case cases[] = {
      {"idle", {{"idle", "completed"}}, 1},
      {"new", {{"new", "canceled"}}, 1},
      // A terminal session is left, but its live descendants still end.
      {"busy",
       {{"busy", "canceled"}, {"busy-idle", "completed"}, {"busy-failed", "failed"}, {"busy-deep", "canceled"}},
       3},
  };
  for (const Case& k : cases) {
    // Subscribing before the call makes every announcement of this release reach rx.
    auto rx = state().events.subscribe();
    // Taken per case because the root gains one record with each release.
    const std::size_t root_events = events_of("root").size();

    EXPECT_EQ(tool_ok("root", "release", {{"session_id", k.target}}),
              json({{"released", true}, {"sessions_terminated", k.ended}}))
        << k.target;

    for (const auto& [id, expected] : k.after) EXPECT_EQ(status(id), expected) << id;
    // Only the target is checked here; its descendants are checked through their statuses above.
    EXPECT_EQ(state_changes(k.target).size(), 1u) << k.target;
    const auto recorded = events_of("root");
    ASSERT_EQ(recorded.size(), root_events + 1) << k.target;
    EXPECT_EQ(recorded.back(), std::make_pair(std::string("platform"), release_record(k.target, k.ended)));
    // Every state change, then the record, announced.
    EXPECT_EQ(announced(rx).size(), static_cast<std::size_t>(k.ended + 1)) << k.target;
  }
  // busy-failed was terminal before any release, so no release stored a change for it.
  EXPECT_EQ(state_changes("busy-failed").size(), 0u);
  EXPECT_EQ(status("root"), "working");
}

TEST_P(Release, RefusesWhatIsNotALiveChildOfTheCaller) {
  with_conn([](Conn& c) {
    insert_execution(c, "e2", std::nullopt, "working", 2, 3);
    insert_session(c, {.id = "stranger", .execution_id = "e2", .slug = "odd-elk"});
    // A session of another execution that names root as its parent.
    insert_session(c, {.id = "impostor", .execution_id = "e2", .parent = "root", .slug = "sly-fox"});
  });
  struct Case {
    const char* caller;
    const char* target;
    std::string message;
  };
  // impostor names root as its parent but belongs to e2, and it gets the execution message rather
  // than the parent one.
  const Case cases[] = {
      {"root", "no-such-id", "session not found: no-such-id"},
      {"root", "stranger", "session does not belong to this execution"},
      {"root", "impostor", "session does not belong to this execution"},
      {"root", "leaf", "session is not a child of this session"},
      {"root", "root", "session is not a child of this session"},
      {"sub", "root", "session is not a child of this session"},
      {"root", "done", "session is already in terminal state 'completed'"},
  };
  for (const Case& k : cases) {
    // -32602 is the JSON-RPC invalid-params code.
    EXPECT_EQ(tool_error(k.caller, "release", {{"session_id", k.target}}),
              json({{"code", -32602}, {"message", k.message}}))
        << k.caller << " -> " << k.target;
  }
  // None of the refusals stored anything.
  EXPECT_EQ(rows("events"), 0);
  for (const char* id : {"root", "sub", "leaf", "stranger", "impostor"}) EXPECT_EQ(status(id), "working") << id;
}

TEST_P(Release, FailuresAnswerInternalErrorsAndKeepWhatWasDone) {
  struct Case {
    const char* refused_session;  // whose events cannot be stored
    const char* busy_after;
    std::int64_t events_after;
  };
  const Case cases[] = {
      // The change and its event are one: neither is stored.
      {"busy", "working", 0},
      // The record fails after the cascade: the child stays ended.
      {"root", "canceled", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.refused_session);
    // Each case starts with no events and a freshly inserted busy, so event counts begin at zero.
    with_conn([&](Conn& c) {
      lwtest::catalogue::exec(c, "DELETE FROM events");
      lwtest::catalogue::exec(c, "DELETE FROM sessions WHERE id = 'busy'");
      insert_session(c, {.id = "busy", .parent = "root", .status = "working", .slug = "busy-bee"});
      lwtest::rows::refuse_events_for(c, k.refused_session);
    });
    const json error = tool_error("root", "release", {{"session_id", "busy"}});
    // -32603 is the JSON-RPC internal-error code.
    EXPECT_EQ(error["code"], -32603);
    const std::string message = error["message"].is_string() ? error["message"].get<std::string>() : "";
    EXPECT_TRUE(message.starts_with("database error: insert event failed: ")) << message;
    EXPECT_NE(message.find("event store refused"), std::string::npos) << message;
    EXPECT_EQ(status("busy"), k.busy_after);
    EXPECT_EQ(rows("events"), k.events_after);
    // The trigger is dropped each round so the next case can create one with the same name. On
    // PostgreSQL, rows::trigger also created refuse_events_fn, which is dropped too.
    with_conn([](Conn& c) {
      if (c.backend() == scheduler::db::DbBackend::Sqlite) {
        lwtest::catalogue::exec(c, "DROP TRIGGER refuse_events");
      } else {
        lwtest::catalogue::exec(c, "DROP TRIGGER refuse_events ON events");
        lwtest::catalogue::exec(c, "DROP FUNCTION refuse_events_fn");
      }
    });
  }
}

LW_INSTANTIATE_BACKENDS(Release);

}  // namespace
