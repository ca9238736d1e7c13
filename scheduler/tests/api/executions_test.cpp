/*
 * Exercises the executions HTTP API on each database backend. It covers reading one execution with
 * its sessions, listing with filters and page clamping, the event log, the per-execution agent
 * pool, bearer-token checks and the session discovery view. SetUp seeds a catalogue: agents
 * including a disabled and a soft-deleted one, and two projects. Each test then writes executions,
 * sessions and events straight over a connection before calling the endpoints through the app
 * client. Bodies are compared as exact text where field order and formatting matter, and as parsed
 * JSON elsewhere.
 */
#include "api/executions.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/execution_fixtures.hpp"
#include "db/catalogue_fixtures.hpp"
#include "kit/app_fixture.hpp"

namespace {

using namespace lwtest::catalogue;
using lwtest::executions::insert_session;
using nlohmann::json;

// Shared fixture for every test here; LW_INSTANTIATE_BACKENDS at the end runs each TEST_P once per
// backend.
class ExecutionsApi : public lwtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A skipped backend or a failed base setup leaves nothing to seed, so the inserts are not
    // attempted and cannot fail a second time.
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](scheduler::db::Conn& c) {
      // zeta is inserted before alpha and has the only description, so the pool listing shows both
      // name ordering and a non-null description.
      insert_agent(c, {.id = "a-zeta", .name = "zeta", .description = "last by name"});
      insert_agent(c, {.id = "a-alpha", .name = "alpha"});
      // Disabled from the start, so adding it to a pool is refused with 400.
      insert_agent(c, {.id = "a-off", .name = "off", .enabled = false});
      // Inserted and then soft-deleted: adding it to a pool answers "not found", while discovery
      // still shows its name for a session that points at it.
      insert_agent(c, {.id = "a-gone", .name = "gone"});
      soft_delete(c, "agents", "a-gone");
      insert_project(c, "p1", "one");
      insert_project(c, "p2", "two");
    });
  }

  // An execution created at `created_at` (UTC, whole seconds).
  void add_execution(std::string_view id, std::optional<std::string> project, std::string_view status,
                     std::string_view created_at, std::int64_t max_depth = 2) {
    with_conn([&](scheduler::db::Conn& c) {
      // The timestamp is spliced into the SQL as a backend-specific literal rather than bound, and
      // the same value is used for both created_at and updated_at.
      const std::string ts = ts_literal(c.backend(), created_at);
      exec(c,
           "INSERT INTO executions (id, project_id, context_id, status, max_depth, created_at, updated_at) "
           "VALUES (?, ?, ?, ?, ?, " + ts + ", " + ts + ")",
           {id, project, "ctx", status, max_depth});
    });
  }

  // Collects each element's id in response order, so the list assertions check ordering as well as
  // membership.
  static std::vector<std::string> ids(const lwtest::HttpResponse& r) {
    std::vector<std::string> out;
    for (const auto& item : r.json()) out.push_back(item["id"]);
    return out;
  }
};

TEST_P(ExecutionsApi, ReadsOneExecutionWithItsSessions) {
  add_execution("e1", std::nullopt, "submitted", kFixedTs);
  auto bare = client().get("/api/executions/e1");
  ASSERT_EQ(bare.status, 200);
  // The exact body shows the field order, null for unset optional fields, metadata as an empty
  // object, and timestamps in ISO form with a +00:00 offset. max_width is 5 although add_execution
  // never sets it.
  EXPECT_EQ(bare.body,
            R"({"execution":{"id":"e1","project_id":null,"parent_execution_id":null,"context_id":"ctx",)"
            R"("status":"submitted","title":null,"metadata":{},"max_depth":2,"max_width":5,)"
            R"("created_at":"2025-03-01T08:05:09+00:00","updated_at":"2025-03-01T08:05:09+00:00",)"
            R"("completed_at":null},"sessions":[]})");

  with_conn([](scheduler::db::Conn& c) {
    // Written in the other order than their creation times.
    insert_session(c, {.id = "s-late", .execution_id = "e1", .agent_id = "a-alpha", .slug = "calm-lynx",
                       .created_at = "2025-03-01 08:06:00"});
    // s-root takes the fixture's default creation time and is written second, yet it is expected
    // first: sessions come back by creation time, not by insertion order.
    insert_session(c, {.id = "s-root", .execution_id = "e1", .agent_id = "a-zeta", .slug = "bold-hawk"});
  });
  auto detail = client().get("/api/executions/e1");
  ASSERT_EQ(detail.status, 200);
  const json sessions = detail.json()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["id"], "s-root");
  EXPECT_EQ(sessions[1]["id"], "s-late");

  auto missing = client().get("/api/executions/nope");
  EXPECT_EQ(missing.status, 404);
  // An unknown id gives 404 with an error object that names the id.
  EXPECT_EQ(missing.json(), json({{"error", "execution not found: nope"}}));
}

TEST_P(ExecutionsApi, ListsExecutionsNewestFirstWithFiltersAndClampedPages) {
  add_execution("e-old", "p1", "completed", "2025-03-01 08:00:00");
  add_execution("e-mid", "p2", "working", "2025-03-01 09:00:00");
  add_execution("e-new", "p1", "working", "2025-03-01 10:00:00");
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // The default order is newest created_at first, and filters combine with AND. An unknown status
  // or project matches nothing rather than failing. A negative offset acts as zero, limit 0 and a
  // negative limit both give empty pages, and unknown parameters are ignored.
  const std::vector<Case> cases = {
      {"", {"e-new", "e-mid", "e-old"}},
      {"?project_id=p1", {"e-new", "e-old"}},
      {"?status=working&project_id=p1", {"e-new"}},
      {"?status=running", {}},
      {"?project_id=p3", {}},
      {"?limit=1&offset=1", {"e-mid"}},
      {"?offset=-5", {"e-new", "e-mid", "e-old"}},
      {"?limit=0", {}},
      // A negative limit is an empty page on both backends.
      {"?limit=-1", {}},
      {"?unknown=1", {"e-new", "e-mid", "e-old"}},
  };
  for (const auto& c : cases) {
    auto r = client().get("/api/executions" + c.query);
    // ASSERT stops the loop at the first case that is not 200, reporting its query and body.
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(ids(r), c.expected) << c.query;
  }
  auto listed = client().get("/api/executions?limit=1");
  // Requiring the array to start with this exact text checks that list items share the leading
  // field order of the single-execution body.
  EXPECT_EQ(listed.body.find(R"([{"id":"e-new","project_id":"p1","parent_execution_id":null,"context_id":"ctx",)"),
            0u)
      << listed.body;

  // A limit that is not an integer fails query parsing with 400; it does not fall back to the
  // default.
  auto bad = client().get("/api/executions?limit=many");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string", 0), 0u) << bad.body;

  with_conn([](scheduler::db::Conn& c) {
    // 110 zero-padded ids plus the three above make 113 executions, more than both the default
    // page of 50 and the cap of 100.
    for (int i = 0; i < 110; ++i) insert_execution(c, fmt::format("bulk-{:03}", i));
  });
  EXPECT_EQ(client().get("/api/executions").json().size(), 50u);
  // A limit above the cap is clamped rather than refused: 500 is asked for and 100 rows come back.
  EXPECT_EQ(client().get("/api/executions?limit=500").json().size(), 100u);
}

TEST_P(ExecutionsApi, ListsTheWholeEventLogInWritingOrder) {
  add_execution("e1", std::nullopt, "working", kFixedTs);
  add_execution("e-quiet", std::nullopt, "working", kFixedTs);
  with_conn([](scheduler::db::Conn& c) {
    insert_session(c, {.id = "s1", .execution_id = "e1", .agent_id = "a-zeta", .slug = "bold-hawk"});
    const std::string ts = ts_literal(c.backend(), kFixedTs);
    // All three events share one created_at, so the order of the response can only come from their
    // ids, which follow writing order.
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload, msg_seq, created_at) VALUES "
            "('e1', 's1', 'message', '{\"parts\":[],\"role\":\"ROLE_AGENT\"}', 4, " + ts + ")");
    // No msg_seq here, and the response omits that key instead of sending null.
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload, created_at) VALUES "
            "('e1', NULL, 'state_change', '{\"from\":null,\"to\":\"working\"}', " + ts + ")");
    // The stored payload is not JSON, so it is expected back as a JSON string rather than an
    // object.
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload, created_at) VALUES "
            "('e1', 's1', 'platform', 'not json', " + ts + ")");
  });
  auto r = client().get("/api/executions/e1/events");
  ASSERT_EQ(r.status, 200);
  const json events = r.json();
  ASSERT_EQ(events.size(), 3u);
  // Event ids come from the database, so the expected body is built from the first id and assumes
  // the next two follow it by one each.
  const std::int64_t first = events[0]["id"];
  EXPECT_EQ(r.body,
            fmt::format(R"([{{"id":{},"execution_id":"e1","session_id":"s1","event_type":"message",)"
                        R"("payload":{{"parts":[],"role":"ROLE_AGENT"}},"msg_seq":4,"created_at":"2025-03-01T08:05:09+00:00"}},)"
                        R"({{"id":{},"execution_id":"e1","session_id":null,"event_type":"state_change",)"
                        R"("payload":{{"from":null,"to":"working"}},"created_at":"2025-03-01T08:05:09+00:00"}},)"
                        R"({{"id":{},"execution_id":"e1","session_id":"s1","event_type":"platform",)"
                        R"("payload":"not json","created_at":"2025-03-01T08:05:09+00:00"}}])",
                        first, first + 1, first + 2));

  // An existing execution with no events gives an empty array, not 404.
  EXPECT_EQ(client().get("/api/executions/e-quiet/events").body, "[]");
  auto missing = client().get("/api/executions/nope/events");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), json({{"error", "execution not found: nope"}}));
}

TEST_P(ExecutionsApi, PoolAgentsAreAddedPropagatedListedAndRemoved) {
  add_execution("e-proj", "p1", "working", kFixedTs);
  add_execution("e-free", std::nullopt, "working", kFixedTs);
  // Posts the given JSON body to the pool endpoint of the named execution.
  auto add = [&](const std::string& execution, json b) {
    return client().post_json("/api/executions/" + execution + "/agents", b.dump());
  };
  auto project_pool = [&](std::string_view agent) {
    // Counts the rows pairing the given agent with project p1's pool.
    return count("SELECT COUNT(*) AS n FROM project_agents WHERE project_id = 'p1' AND agent_id = ?", {agent});
  };

  // Added twice: one row; the project's pool follows unless told not to.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(add("e-proj", {{"agent_id", "a-zeta"}}).status, 204);
  // add_to_project false keeps alpha out of p1's pool while still adding it to the execution.
  EXPECT_EQ(add("e-proj", {{"agent_id", "a-alpha"}, {"add_to_project", false}}).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM execution_agents WHERE execution_id = 'e-proj'"), 2);
  EXPECT_EQ(project_pool("a-zeta"), 1);
  EXPECT_EQ(project_pool("a-alpha"), 0);
  // e-free has no project, so this add cannot touch a project pool: project_agents still holds
  // only zeta's row.
  EXPECT_EQ(add("e-free", {{"agent_id", "a-alpha"}}).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_agents"), 1);

  struct Refusal {
    std::string execution;
    std::string agent;
    int status;
    std::string error;
  };
  // The disabled agent is refused with 400, while the soft-deleted agent and the unknown execution
  // are both 404.
  for (const auto& c : {Refusal{"e-proj", "a-off", 400, "agent is disabled: a-off"},
                        Refusal{"e-proj", "a-gone", 404, "agent not found: a-gone"},
                        Refusal{"nope", "a-zeta", 404, "execution not found: nope"}}) {
    auto r = add(c.execution, {{"agent_id", c.agent}});
    EXPECT_EQ(r.status, c.status) << c.agent;
    EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.agent;
  }
  // Three rows in all, zeta and alpha on e-proj plus alpha on e-free, so no refused request left a
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM execution_agents"), 3);

  auto listed = client().get("/api/executions/e-proj/agents");
  ASSERT_EQ(listed.status, 200);
  // Sorted by name (alpha before zeta, the reverse of insertion), with null for a missing
  // description and the same agent_type for both.
  EXPECT_EQ(listed.body,
            R"([{"agent_id":"a-alpha","name":"alpha","description":null,"agent_type":"claude_sdk"},)"
            R"({"agent_id":"a-zeta","name":"zeta","description":"last by name","agent_type":"claude_sdk"}])");
  // Disabled later: stays in the pool, no longer listed.
  with_conn([](scheduler::db::Conn& c) { exec(c, "UPDATE agents SET enabled = ? WHERE id = 'a-zeta'", {false}); });
  // The listing drops disabled agents, while the row count below shows the membership itself is
  // kept.
  EXPECT_EQ(client().get("/api/executions/e-proj/agents").json(),
            json::parse(R"([{"agent_id":"a-alpha","name":"alpha","description":null,"agent_type":"claude_sdk"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM execution_agents WHERE execution_id = 'e-proj'"), 2);

  // A successful removal is 204 with an empty body; repeating it gives 404 with a pool-specific
  // message, separate from the message for an unknown execution.
  auto removed = client().request("DELETE", "/api/executions/e-proj/agents/a-alpha");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  auto again = client().request("DELETE", "/api/executions/e-proj/agents/a-alpha");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), json({{"error", "agent a-alpha not in execution pool"}}));
  auto unknown = client().request("DELETE", "/api/executions/nope/agents/a-alpha");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), json({{"error", "execution not found: nope"}}));
  // Listing the pool of an unknown execution is 404 as well.
  EXPECT_EQ(client().get("/api/executions/nope/agents").status, 404);
}

TEST_P(ExecutionsApi, SessionTokenIsCheckedWhenABearerTokenIsSent) {
  add_execution("e1", std::nullopt, "working", kFixedTs);
  add_execution("e2", std::nullopt, "working", kFixedTs);
  with_conn([](scheduler::db::Conn& c) {
    insert_session(c, {.id = "s-mine", .execution_id = "e1", .agent_id = "a-zeta", .slug = "bold-hawk",
                       .status = "completed"});
    insert_session(c, {.id = "s-other", .execution_id = "e2", .agent_id = "a-zeta", .slug = "calm-lynx"});
  });
  struct Case {
    std::optional<std::string> authorization;
    int status;
    std::string error;
  };
  // Only the Bearer scheme, in any letter case, followed by a single space and a non-empty token
  // of visible ASCII is checked; anything else passes as though no token were sent. A checked
  // token must name a session of this execution, whatever that session's status: one from another
  // execution gets 403 and an unknown one 401.
  const std::vector<Case> cases = {
      {std::nullopt, 200, ""},
      {"Basic dXNlcjpwYXNz", 200, ""},
      {"Bearer ", 200, ""},             // nothing after the scheme: not a token
      {"Bearer s-\xc3\xa9", 200, ""},  // not visible ASCII: not checked
      {"bearer s-mine", 200, ""},       // an ended session of this execution still passes
      {"BEARER\ts-mine", 200, ""},      // another separator: not a bearer value
      {"Bearer s-other", 403, "session not authorized for this execution"},
      {"Bearer nobody", 401, "invalid session token"},
      {"Bearer  s-mine", 401, "invalid session token"},  // the token is not trimmed
  };
  // Both routes must apply the same check with the same answers.
  for (const char* route : {"/api/executions/e1/agents", "/api/executions/e1/sessions"}) {
    for (const auto& c : cases) {
      lwtest::HeaderList headers;
      if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
      auto r = client().get(route, headers);
      EXPECT_EQ(r.status, c.status) << route << " " << c.authorization.value_or("(none)");
      if (c.status != 200) {
        EXPECT_EQ(r.json(), json({{"error", c.error}})) << route;
      }
      // Only 401 answers carry WWW-Authenticate: Bearer; 200 and 403 carry none.
      EXPECT_EQ(r.header("www-authenticate"), c.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt);
    }
  }
  // The check comes first: a foreign token on a missing execution is 403, not 404.
  auto foreign = client().get("/api/executions/nope/sessions", {{"Authorization", "Bearer s-other"}});
  EXPECT_EQ(foreign.status, 403);
}

TEST_P(ExecutionsApi, DiscoveryNamesEverySessionWithItsRoleAtTheDepthLimit) {
  add_execution("e1", std::nullopt, "working", kFixedTs, 2);
  add_execution("e-empty", std::nullopt, "working", kFixedTs);
  with_conn([](scheduler::db::Conn& c) {
    insert_session(c, {.id = "s-root", .execution_id = "e1", .agent_id = "a-zeta", .slug = "bold-hawk",
                       .created_at = "2025-03-01 08:05:00"});
    insert_session(c, {.id = "s-child", .execution_id = "e1", .parent = "s-root", .agent_id = "a-alpha",
                       .slug = "calm-lynx", .created_at = "2025-03-01 08:06:00"});
    // An empty slug makes the name segment fall back to a prefix of the session id, 3f2c9a1e here.
    // The agent is the soft-deleted one, yet agent_name still resolves.
    insert_session(c, {.id = "3f2c9a1e-0000-4000-8000-000000000000", .execution_id = "e1", .parent = "s-child",
                       .agent_id = "a-gone", .slug = "", .status = "input-required",
                       .created_at = "2025-03-01 08:07:00"});
  });
  auto r = client().get("/api/executions/e1/sessions");
  ASSERT_EQ(r.status, 200);
  // hierarchical_name joins slugs from the root with slashes, and parent_name is the parent's
  // hierarchical name. With max_depth 2, depth 0 is root-lead, depth 1 sub-lead and depth 2 a
  // leaf.
  EXPECT_EQ(r.body,
            R"([{"session_id":"s-root","hierarchical_name":"bold-hawk","agent_name":"zeta","role":"root-lead",)"
            R"("status":"working","parent_name":null},)"
            R"({"session_id":"s-child","hierarchical_name":"bold-hawk/calm-lynx","agent_name":"alpha",)"
            R"("role":"sub-lead","status":"working","parent_name":"bold-hawk"},)"
            R"({"session_id":"3f2c9a1e-0000-4000-8000-000000000000","hierarchical_name":"bold-hawk/calm-lynx/3f2c9a1e",)"
            R"("agent_name":"gone","role":"leaf","status":"input-required","parent_name":"bold-hawk/calm-lynx"}])");

  // With a depth limit of 1 the root's child is a leaf already; the root stays the lead.
  with_conn([](scheduler::db::Conn& c) { exec(c, "UPDATE executions SET max_depth = 1 WHERE id = 'e1'"); });
  std::vector<std::string> roles;
  for (const auto& item : client().get("/api/executions/e1/sessions").json()) roles.push_back(item["role"]);
  // Depth 2 is beyond the limit of 1 but is still listed, as a leaf.
  EXPECT_EQ(roles, (std::vector<std::string>{"root-lead", "leaf", "leaf"}));

  // An execution with no sessions gives an empty array, not 404.
  EXPECT_EQ(client().get("/api/executions/e-empty/sessions").body, "[]");
  auto missing = client().get("/api/executions/nope/sessions");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), json({{"error", "execution not found: nope"}}));
}

// Registers the fixture once for each database backend.
LW_INSTANTIATE_BACKENDS(ExecutionsApi);

}  // namespace
