/*
 * Drives the /api/agents routes over HTTP on each database backend and, through with_conn, reads
 * or edits the agents and sessions tables directly to see what was stored. Creation trims the
 * name, sorts config keys and takes agent_type from the driver. PATCH changes only the fields it
 * names, and every refusal carries a fixed message and writes nothing. Deletion is soft: active
 * sessions block it, and it hides the agent from reads and lists and frees its name.
 */
#include "api/agents.hpp"

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "kit/app_fixture.hpp"

namespace {

using json = nlohmann::json;
using lwtest::HttpResponse;
using lwtest::catalogue::exec;
using lwtest::catalogue::kClaudeDriverId;
using scheduler::db::Conn;

// A second catalogue driver: an agent created on it reports agent_type codex_sdk, so the type
// comes from the driver and not from the request.
constexpr const char* kCodexDriverId = "dbd14a23-310a-4de5-a3d9-cb2083eed4cc";

// Matches on the body alone, the exact dump of {"error": message}. The status is only printed on a
// mismatch, so callers that care about it check it separately.
MATCHER_P(ErrorIs, message, "") {
  const json expected = {{"error", message}};
  if (arg.body == expected.dump()) return true;
  *result_listener << "status " << arg.status << ", body " << arg.body;
  return false;
}

class AgentsApi : public lwtest::AppTest {
 protected:
  HttpResponse post(const json& body) { return client().post_json("/api/agents", body.dump()); }
  // Sends the body as a raw string, so tests can PATCH hand-written or malformed JSON.
  HttpResponse patch(std::string_view id, std::string_view body) {
    return client().request("PATCH", "/api/agents/" + std::string(id), {{"content-type", "application/json"}}, body);
  }
  HttpResponse del(std::string_view id) { return client().request("DELETE", "/api/agents/" + std::string(id)); }
  HttpResponse get(std::string_view id) { return client().get("/api/agents/" + std::string(id)); }

  // Creates an agent on the claude driver; answers its record.
  json create(const std::string& name, json extra = json::object()) {
    // update() lets extra override the defaults, including name, config or driver_id.
    json body = {{"name", name}, {"driver_id", kClaudeDriverId}, {"config", json::object()}};
    body.update(extra);
    auto r = post(body);
    // This is EXPECT, not ASSERT: a failed create still returns whatever body came back, and the
    // test goes on.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }

  std::vector<std::string> listed_names() {
    auto r = client().get("/api/agents");
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> names;
    for (const json& a : r.json()) names.push_back(a["name"]);
    return names;
  }

  // Reads the raw column text without going through the API. nullopt means SQL NULL, which lets a
  // test tell a stored NULL apart from the JSON text null.
  std::optional<std::string> stored(const std::string& id, const std::string& column) {
    std::optional<std::string> value;
    with_conn([&](Conn& c) {
      auto row = c.fetch_one("SELECT " + column + " AS v FROM agents WHERE id = ?", {id});
      // An ASSERT here returns only from the lambda, so value stays nullopt while the test still
      // records the failure.
      ASSERT_TRUE(row.has_value()) << row.error().message;
      value = row->opt_text("v").value();
    });
    return value;
  }

  // All sessions of one agent share the execution exec-<agent_id>, and ON CONFLICT DO NOTHING
  // makes later calls reuse it. The status decides whether the session counts as active when the
  // agent is deleted.
  void add_session(const std::string& agent_id, const std::string& session_id, const std::string& status) {
    with_conn([&](Conn& c) {
      exec(c, "INSERT INTO executions (id, context_id) VALUES (?, 'ctx') ON CONFLICT (id) DO NOTHING",
           {"exec-" + agent_id});
      exec(c, "INSERT INTO sessions (id, execution_id, agent_id, status) VALUES (?, ?, ?, ?)",
           {session_id, "exec-" + agent_id, agent_id, status});
    });
  }
};

TEST_P(AgentsApi, CreatesWithTheDriversPlatformAndReadsBack) {
  // The name with its padding and newline comes back as "coder", and the nested config is answered
  // and stored with the keys sorted at every level.
  auto r = post({{"name", "  coder \n"},
                 {"description", ""},
                 {"driver_id", kCodexDriverId},
                 {"config", {{"b", 1}, {"a", {{"y", 2}, {"x", 1}}}}},
                 {"sandbox_config", "str"},
                 {"system_prompt", "be brief"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json agent = r.json();
  const std::string id = agent["id"];
  // Version 4 UUID form: the version digit 4, then a variant digit of 8, 9, a or b.
  EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(agent["name"], "coder");
  EXPECT_EQ(agent["description"], "");
  EXPECT_EQ(agent["agent_type"], "codex_sdk");
  EXPECT_EQ(agent["driver_id"], kCodexDriverId);
  EXPECT_EQ(agent["sandbox_config"], "str");
  EXPECT_EQ(agent["system_prompt"], "be brief");
  EXPECT_EQ(agent["enabled"], true);
  EXPECT_THAT(agent["created_at"].get<std::string>(), testing::EndsWith("+00:00"));
  EXPECT_THAT(r.body, testing::HasSubstr(R"("config":{"a":{"x":1,"y":2},"b":1},"sandbox_config":"str",)"));
  EXPECT_EQ(stored(id, "config"), R"({"a":{"x":1,"y":2},"b":1})");
  // A plain string sandbox_config is kept as its JSON encoding, quotes included.
  EXPECT_EQ(stored(id, "sandbox_config"), R"("str")");

  auto read = get(id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, r.body);

  // Left out and null alike store nothing.
  const json bare = create("bare", {{"sandbox_config", nullptr}});
  EXPECT_EQ(bare["description"], nullptr);
  EXPECT_EQ(bare["sandbox_config"], nullptr);
  EXPECT_EQ(bare["system_prompt"], nullptr);
  EXPECT_EQ(stored(bare["id"], "sandbox_config"), std::nullopt);
}

TEST_P(AgentsApi, UpdatesEachKindOfField) {
  // The cases run in order against one agent, so each starts from the state the earlier ones left;
  // current tracks the record expected so far.
  const json base = create("base", {{"description", "d"}, {"sandbox_config", {{"k", 1}}}, {"system_prompt", "p"}});
  const std::string id = base["id"];

  struct Case {
    std::string body;
    std::string key;   // the field that changes; empty: none
    json expected;
  };
  const std::string long_text(5000, 'x');  // PATCH takes any length
  // An empty key marks a case that changes nothing: enabled:null, driver_id:null, config:null and
  // unknown keys are all ignored. In contrast, description, sandbox_config and system_prompt
  // accept null and clear the field.
  const std::vector<Case> cases = {
      {R"({"name":"  renamed  "})", "name", "renamed"},
      {R"({"description":""})", "description", ""},
      {json{{"description", long_text}}.dump(), "description", long_text},
      {R"({"description":null})", "description", nullptr},
      {R"({"config":{"z":[1],"a":null}})", "config", {{"a", nullptr}, {"z", {1}}}},
      {R"({"sandbox_config":{}})", "sandbox_config", json::object()},
      {R"({"sandbox_config":[true]})", "sandbox_config", {true}},
      {R"({"sandbox_config":null})", "sandbox_config", nullptr},
      {R"({"enabled":false})", "enabled", false},
      {R"({"enabled":null})", "", nullptr},
      {R"({"system_prompt":"new"})", "system_prompt", "new"},
      {R"({"system_prompt":null})", "system_prompt", nullptr},
      {R"({"driver_id":null,"config":null,"unknown":{"a":1}})", "", nullptr},
      {"{}", "", nullptr},
  };
  json current = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = patch(id, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    json answered = r.json();
    // Every case checks all ten fields, so a PATCH that also touched a field it did not name would
    // fail here, and the GET that follows must agree with the PATCH answer.
    if (!c.key.empty()) current[c.key] = c.expected;
    for (const char* key : {"id", "name", "description", "agent_type", "driver_id", "config", "sandbox_config",
                            "system_prompt", "enabled", "created_at"}) {
      EXPECT_EQ(answered[key], current[key]) << key;
    }
    EXPECT_EQ(get(id).json(), answered);
  }
  // The final clears of sandbox_config and description reached the database as SQL NULL, not as
  // the JSON text null.
  EXPECT_EQ(stored(id, "sandbox_config"), std::nullopt);
  EXPECT_EQ(stored(id, "description"), std::nullopt);
}

TEST_P(AgentsApi, RefusesBadRequestsWithTheirMessagesAndWritesNothing) {
  // gone is soft-deleted and other holds an input-required session, which counts as active; these
  // two agents feed the 404 and 409 cases below.
  const std::string taken = create("taken")["id"];
  const std::string other = create("other")["id"];
  const std::string gone = create("gone")["id"];
  ASSERT_EQ(del(gone).status, 204);
  add_session(other, "s-active", "input-required");
  // The listing is saved here so the end of the test can show that no refused request changed
  // anything.
  const auto before = client().get("/api/agents").body;

  std::string two_byte;
  // Refused as a name even though it is only 128 characters long, so the 255 limit counts bytes
  // and not characters.
  for (int i = 0; i < 128; ++i) two_byte += "é";  // 128 characters, 256 bytes
  const json valid = {{"name", "fresh"}, {"driver_id", kClaudeDriverId}, {"config", json::object()}};
  auto with = [&](json changes) {
    json body = valid;
    body.update(changes);
    return body.dump();
  };

  struct Case {
    const char* method;
    std::string id;
    std::string body;
    int status;
    std::string error;  // empty: a plain-text rejection of the decoding
  };
  // Whitespace, including U+3000, counts as blank. A driver id is not trimmed, and the message
  // keeps its leading space. config must be a JSON object: an array, the string "{}" and an
  // explicit null are all refused with 400. A name clash is judged after trimming. A body with no
  // config at all, or one that is not an object, fails decoding with 422. On PATCH, any driver_id,
  // even the number 5, is refused before the name is checked, and enabled given as a string fails
  // decoding.
  const std::vector<Case> cases = {
      {"POST", "", with({{"name", " \u3000\t"}}), 400, "name must be non-empty and max 255 chars"},
      {"POST", "", with({{"name", std::string(256, 'a')}}), 400, "name must be non-empty and max 255 chars"},
      {"POST", "", with({{"name", two_byte}}), 400, "name must be non-empty and max 255 chars"},
      {"POST", "", with({{"description", std::string(1001, 'd')}}), 400, "description must be max 1000 chars"},
      // The name, then the description, then the driver, then the configuration.
      {"POST", "", with({{"name", ""}, {"description", std::string(1001, 'd')}}), 400,
       "name must be non-empty and max 255 chars"},
      {"POST", "", with({{"driver_id", "nope"}, {"config", json::array()}}), 400, "driver not found: nope"},
      {"POST", "", with({{"driver_id", std::string(" ") + kClaudeDriverId}}), 400,
       std::string("driver not found:  ") + kClaudeDriverId},
      {"POST", "", with({{"config", json::array()}}), 400, "config must be a JSON object"},
      {"POST", "", with({{"config", "{}"}}), 400, "config must be a JSON object"},
      {"POST", "", with({{"config", nullptr}}), 400, "config must be a JSON object"},
      {"POST", "", with({{"name", " taken "}}), 409, "agent name already exists: taken"},
      {"POST", "", R"({"name":"x","driver_id":"y"})", 422, ""},
      {"POST", "", "[]", 422, ""},
      {"PATCH", taken, json{{"driver_id", kClaudeDriverId}}.dump(), 400, "driver_id is immutable"},
      {"PATCH", taken, R"({"driver_id":5,"name":""})", 400, "driver_id is immutable"},
      {"PATCH", taken, R"({"name":"   "})", 400, "name must be non-empty and max 255 chars"},
      {"PATCH", taken, R"({"config":[1]})", 400, "config must be a JSON object"},
      {"PATCH", taken, R"({"name":" other "})", 409, "agent name already exists: other"},
      {"PATCH", taken, R"({"enabled":"true"})", 422, ""},
      {"PATCH", "nope", "{}", 404, "agent not found: nope"},
      {"PATCH", gone, R"({"name":"back"})", 404, "agent not found: " + gone},
      {"GET", gone, "", 404, "agent not found: " + gone},
      {"DELETE", gone, "", 404, "agent not found: " + gone},
      {"DELETE", other, "", 409, "agent has 1 active session(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.id + " " + c.body.substr(0, 80));
    const std::string target = c.id.empty() ? "/api/agents" : "/api/agents/" + c.id;
    lwtest::HeaderList headers;
    // Content-Type is sent only with a body, so GET and DELETE go out without it.
    if (!c.body.empty()) headers.emplace_back("content-type", "application/json");
    auto r = client().request(c.method, target, headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Decoding rejections come back as plain text rather than in the JSON error shape.
    if (c.error.empty()) {
      EXPECT_THAT(r.header("content-type").value_or(""), testing::StartsWith("text/plain"));
    } else {
      EXPECT_THAT(r, ErrorIs(c.error));
    }
  }
  EXPECT_EQ(client().get("/api/agents").body, before);
  // Three rows, gone included, because soft deletion keeps the row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM agents"), 3);
}

TEST_P(AgentsApi, BoundariesPass) {
  const std::string longest(255, 'a');
  EXPECT_EQ(create(longest)["name"], longest);
  // 255 bytes of name and 1000 of description are the largest values accepted; the cases above
  // refuse one byte more.
  EXPECT_EQ(create("described", {{"description", std::string(1000, 'd')}})["description"].get<std::string>().size(),
            1000u);
}

TEST_P(AgentsApi, SoftDeleteHidesTheAgentAndFreesItsName) {
  const std::string id = create("worker")["id"];
  create("alpha");
  add_session(id, "s1", "completed");
  add_session(id, "s2", "failed");
  add_session(id, "s3", "canceled");
  add_session(id, "s4", "working");
  add_session(id, "s5", "submitted");
  // Completed, failed and canceled sessions are not active, while working and submitted are, which
  // gives the count of 2.
  EXPECT_THAT(del(id), ErrorIs("agent has 2 active session(s)"));

  // Finishing the two active sessions is what unblocks the delete.
  with_conn([](Conn& c) { exec(c, "UPDATE sessions SET status = 'completed' WHERE id IN ('s4', 's5')"); });
  auto deleted = del(id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(get(id).status, 404);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"alpha"}));
  // The row and its sessions stay.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM agents WHERE id = ? AND deleted_at IS NOT NULL", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE agent_id = ?", {id}), 5);

  // The name is free again, for a new agent and for a rename.
  const std::string reborn = create("worker")["id"];
  EXPECT_NE(reborn, id);
  ASSERT_EQ(del(reborn).status, 204);
  // Renaming beta to worker succeeds even though two deleted rows named worker remain.
  auto renamed = patch(create("beta")["id"].get<std::string>(), R"({"name":"worker"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // beta no longer appears because it now carries the name worker.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"alpha", "worker"}));
}

TEST_P(AgentsApi, ListsLiveAgentsByNameIncludingDisabledOnes) {
  for (const char* name : {"m", "b", "z", "a"}) create(name);
  const std::string disabled = create("c")["id"];
  ASSERT_EQ(patch(disabled, R"({"enabled":false})").status, 200);
  // Sorted by name, and the disabled c is still listed.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"a", "b", "c", "m", "z"}));
}

TEST_P(AgentsApi, ConcurrentCreatesOfOneNameGiveOneAgent) {
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens its own client so that the two creates can overlap on the server.
      lwtest::HttpClient own("127.0.0.1", port());
      const json body = {{"name", "twin"}, {"driver_id", kClaudeDriverId}, {"config", json::object()}};
      statuses[i] = own.post_json("/api/agents", body.dump()).status;
    });
  }
  for (auto& t : threads) t.join();
  // A multiset ignores which thread won: there is exactly one 201 and one 409, and only one row is
  // stored.
  EXPECT_EQ(std::multiset<int>(statuses.begin(), statuses.end()), (std::multiset<int>{201, 409}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM agents WHERE name = 'twin'"), 1);
}

TEST_P(AgentsApi, StoredConfigurationsThatAreNotJsonFallBack) {
  const std::string id = create("odd", {{"sandbox_config", {{"k", 1}}}})["id"];
  with_conn([&](Conn& c) {
    // Writes text that is not JSON straight into the columns, which the API itself would not
    // store.
    exec(c, "UPDATE agents SET config = '{broken', sandbox_config = 'nope' WHERE id = ?", {id});
  });
  // The fallbacks are logged to standard output, which is captured around the GET.
  testing::internal::CaptureStdout();
  auto r = get(id);
  const std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["config"], json::object());
  EXPECT_EQ(r.json()["sandbox_config"], nullptr);
  EXPECT_THAT(logged, testing::HasSubstr("invalid JSON in agent config, falling back to {}"));
  EXPECT_THAT(logged, testing::HasSubstr("invalid JSON in agent sandbox_config"));
}

// Runs every TEST_P of the suite once for each database backend.
LW_INSTANTIATE_BACKENDS(AgentsApi);

}  // namespace
