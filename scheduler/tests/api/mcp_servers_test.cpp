/*
 * Exercises the MCP server definition API (create, read, list, update, delete) on every database
 * backend, and the transport config validator on its own. The McpServersApi fixture wraps the
 * endpoints and also reads the raw config column, so tests can compare what the API answers with
 * what the table holds. The tests show several rules. Names are trimmed and checked against a
 * reserved name. Configs are validated against the transport and stored as sorted, compact JSON
 * without a top-level type member. A name stays unique even under concurrent creates. Deletion is
 * refused while a live project attachment or an active execution still needs the server.
 */
#include "api/mcp_servers.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/mcp_server_schema.hpp"
#include "db/catalogue_fixtures.hpp"
#include "db/mcp_servers_write.hpp"
#include "kit/app_fixture.hpp"

namespace {

using namespace lwtest::catalogue;
using nlohmann::json;
using scheduler::ApiError;

// Parameterized fixture: each TEST_P below runs once per backend listed by the instantiation macro
// after the API tests.
class McpServersApi : public lwtest::AppTest {
 protected:
  // The body is serialized with dump, so tests that need exact raw text call client() or patch
  // directly.
  lwtest::HttpResponse create(const json& body) { return client().post_json("/api/mcp-servers", body.dump()); }
  // Takes the body as raw text, so tests can send exactly "{}" or a literal null config.
  lwtest::HttpResponse patch(const std::string& id, const std::string& body) {
    return client().request("PATCH", "/api/mcp-servers/" + id, {{"Content-Type", "application/json"}}, body);
  }
  lwtest::HttpResponse remove(const std::string& id) { return client().request("DELETE", "/api/mcp-servers/" + id); }

  // Uses EXPECT rather than ASSERT, so a failed create lets the test go on. The returned id is
  // then "" and later calls on it answer 404.
  std::string create_ok(const std::string& name, const std::string& transport, const json& config) {
    auto r = create({{"name", name}, {"transport_type", transport}, {"config", config}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("id", "");
  }

  // Reads the column straight from the table, bypassing the API, so tests see the normalized form
  // as it is stored. ASSERT inside the lambda only leaves the lambda, and text then stays "".
  std::string stored_config(const std::string& id) {
    std::string text;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one("SELECT config FROM mcp_servers WHERE id = ?", {id});
      ASSERT_TRUE(row.has_value()) << row.error().message;
      // A NULL column also yields "".
      text = row->text("config").value_or("");
    });
    return text;
  }

  // The COUNT alias n is the column the count helper reads.
  std::int64_t server_rows() { return count("SELECT COUNT(*) AS n FROM mcp_servers"); }
  // The JSON envelope the API uses for every error body these tests compare.
  static json error(const std::string& message) { return {{"error", message}}; }
};

TEST_P(McpServersApi, CreateStoresTheCheckedDefinitionAndReadsFollow) {
  // The leading spaces and the trailing escaped bytes are trimmed, leaving "files". The config's
  // "type" member is dropped and its env keys come back sorted as A, B.
  auto r = create({{"name", "  files\xc2\xa0"},
                   {"transport_type", "stdio"},
                   {"config", {{"type", "http"}, {"env", {{"B", "2"}, {"A", "1"}}}, {"command", "fs-server"}}}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json created = r.json();
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  // The body must begin with id, name, transport_type, config in that order: response keys keep a
  // fixed order, not alphabetical.
  EXPECT_EQ(r.body.find(fmt::format(R"({{"id":"{}","name":"files","transport_type":"stdio","config":)", id)), 0u)
      << r.body;
  EXPECT_EQ(created["config"], json({{"command", "fs-server"}, {"env", {{"A", "1"}, {"B", "2"}}}}));
  // Both timestamps carry an explicit UTC offset rather than a Z suffix.
  EXPECT_TRUE(created["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(created["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(stored_config(id), R"({"command":"fs-server","env":{"A":"1","B":"2"}})")
      << "compact, sorted, without the top-level type";

  // A single read returns exactly what the create returned.
  EXPECT_EQ(client().get("/api/mcp-servers/" + id).json(), created);
  create_ok("archive", "http", {{"url", "u"}, {"headers", {{"X", "y"}}}});
  create_ok("my-loomwright", "stdio", {{"command", "c"}, {"args", {"a", "b"}}});

  // The list is ordered by name: "files" was created first but sorts second.
  json listed = client().get("/api/mcp-servers").json();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "archive");
  EXPECT_EQ(listed[1]["name"], "files");
  EXPECT_EQ(listed[2]["name"], "my-loomwright");

  // The unknown id is echoed in the 404 message.
  auto missing = client().get("/api/mcp-servers/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), error("MCP server not found: nope"));
}

TEST_P(McpServersApi, RefusedDefinitionsStoreNothing) {
  struct Case {
    std::string name;
    std::string transport;
    json config;
    std::string error;  // exact, or the prefix when it ends with ": "
  };
  const std::string name_error = "name must be non-empty and max 255 chars";
  // 128 copies of a two-byte sequence make 256 bytes. The refusal shows that the 255 limit counts
  // bytes, since 128 characters would pass.
  const std::string two_byte_name = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
    return s;
  }();
  const json stdio = {{"command", "c"}};
  // Config errors start with a JSON Pointer path to the bad value. The env key "a/b~" appears as
  // a~1b~0 because '/' is escaped to ~1 and '~' to ~0. Transport values must be exactly lowercase,
  // with no trimming, and the reserved name is matched case-insensitively after trimming.
  const Case cases[] = {
      {" \t", "stdio", stdio, name_error},
      {std::string(256, 'x'), "stdio", stdio, name_error},
      {two_byte_name, "stdio", stdio, name_error},
      {"Loomwright", "stdio", stdio, "name 'loomwright' is reserved"},
      {" LOOMWRIGHT ", "stdio", stdio, "name 'loomwright' is reserved"},
      {"ok", "HTTP", {{"url", "u"}}, "transport_type must be 'stdio' or 'http', got 'HTTP'"},
      {"ok", " http", {{"url", "u"}}, "transport_type must be 'stdio' or 'http', got ' http'"},
      {"ok", "http", json::object(), "config: "},
      {"ok", "http", {{"url", "u"}, {"extra", 1}}, "config: "},
      {"ok", "http", json::array({1}), "config: "},
      {"ok", "http", nullptr, "config: "},
      {"ok", "stdio", {{"url", "u"}}, "config: "},
      {"ok", "http", {{"url", ""}}, "config/url: "},
      {"ok", "http", {{"url", "u"}, {"headers", {{"X-A", 1}}}}, "config/headers/X-A: "},
      {"ok", "http", {{"url", "u"}, {"headers", "h"}}, "config/headers: "},
      {"ok", "stdio", {{"command", "c"}, {"args", {"a", 2}}}, "config/args/1: "},
      {"ok", "stdio", {{"command", "c"}, {"env", {{"a/b~", true}}}}, "config/env/a~1b~0: "},
      {"ok", "stdio", {{"command", "c"}, {"env", {{"0", 0}}}}, "config/env/0: "},
  };
  for (const auto& c : cases) {
    auto r = create({{"name", c.name}, {"transport_type", c.transport}, {"config", c.config}});
    EXPECT_EQ(r.status, 400) << c.config.dump();
    const std::string message = r.json().value("error", "");
    // For a prefix case, the message must also go past the path, so the validator's detail is
    // present.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error) && message.size() > c.error.size()) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
  // A missing config is a 422, unlike the 400 that an explicit null config gets.
  auto no_config = client().post_json("/api/mcp-servers", R"({"name":"x","transport_type":"stdio"})");
  EXPECT_EQ(no_config.status, 422);
  // None of the 18 refused cases, nor the config-less body, left a row.
  EXPECT_EQ(server_rows(), 0);
}

TEST_P(McpServersApi, NamesAreUniqueAfterTrimming) {
  create_ok("shared", "stdio", {{"command", "c"}});
  // " shared " trims to the existing name, and the 409 message shows the trimmed form.
  auto twice = create({{"name", " shared "}, {"transport_type", "stdio"}, {"config", {{"command", "c"}}}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.json(), error("MCP server name already exists: shared"));

  const std::string other = create_ok("other", "stdio", {{"command", "c"}});
  // A rename through PATCH goes through the same trimmed uniqueness check as a create.
  auto renamed = patch(other, R"({"name":"shared "})");
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(renamed.json(), error("MCP server name already exists: shared"));
  EXPECT_EQ(server_rows(), 2);
}

TEST_P(McpServersApi, ConcurrentCreatesOfOneNameGiveOneDefinition) {
  constexpr int kClients = 4;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  std::atomic<int> ready = 0;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens its own connection, so the four requests really reach the server in
      // parallel.
      lwtest::HttpClient own("127.0.0.1", port());
      own.connect();
      // A spin barrier: no thread posts until all four have connected, which widens the race
      // window.
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      statuses[i] =
          own.post_json("/api/mcp-servers", R"({"name":"race","transport_type":"stdio","config":{"command":"c"}})")
              .status;
    });
  }
  for (auto& t : threads) t.join();
  // Threads finish in any order; sorting makes the check "exactly one 201 and three 409s".
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, std::vector<int>({201, 409, 409, 409}));
  EXPECT_EQ(server_rows(), 1);
}

TEST_P(McpServersApi, UpdateValidatesAgainstTheTransportItWillHave) {
  const std::string id = create_ok("srv", "stdio", {{"command", "c"}});
  with_conn([&](scheduler::db::Conn& c) {
    // Pins both timestamps to a fixed backend-specific literal, so the PATCH below can show which
    // one moves.
    exec(c, fmt::format("UPDATE mcp_servers SET created_at = {0}, updated_at = {0}", ts_literal(backend(), kFixedTs)));
  });

  // An empty PATCH still refreshes updated_at, but leaves created_at and config untouched.
  auto touched = patch(id, "{}");
  ASSERT_EQ(touched.status, 200) << touched.body;
  EXPECT_EQ(touched.json()["created_at"], "2025-03-01T08:05:09+00:00");
  EXPECT_NE(touched.json()["updated_at"], "2025-03-01T08:05:09+00:00");
  EXPECT_EQ(touched.json()["config"], json({{"command", "c"}}));

  struct Case {
    std::string body;
    int status;
    std::string error;  // exact, or the prefix when it ends with ": "
  };
  // A transport change without a config is refused for needing a config, even when the transport
  // is invalid. Only when a config is present is an invalid transport reported. A config alone is
  // checked against the stored stdio transport, so a url config fails.
  const Case refusals[] = {
      {R"({"transport_type":"http"})", 400, "config must be provided when changing transport_type"},
      {R"({"transport_type":"HTTP"})", 400, "config must be provided when changing transport_type"},
      {R"({"config":{"url":"u"}})", 400, "config: "},
      {R"({"transport_type":"HTTP","config":{"url":"u"}})", 400,
       "transport_type must be 'stdio' or 'http', got 'HTTP'"},
      {R"({"transport_type":"http","config":{"command":"c"}})", 400, "config: "},
      {R"({"name":"loomWright"})", 400, "name 'loomwright' is reserved"},
  };
  for (const auto& c : refusals) {
    auto r = patch(id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    const std::string message = r.json().value("error", "");
    EXPECT_TRUE(c.error.ends_with(": ") ? message.starts_with(c.error) : message == c.error) << c.body << message;
  }
  // No refusal wrote anything.
  EXPECT_EQ(stored_config(id), R"({"command":"c"})");

  // Naming the transport already stored is not a change, so no config is required.
  EXPECT_EQ(patch(id, R"({"transport_type":"stdio"})").status, 200) << "the same transport needs no config";
  // Name and config change together. The name is trimmed and the config's "type" member is
  // stripped, as on create.
  auto config_only = patch(id, R"({"config":{"command":"d","type":"x"},"name":" renamed "})");
  ASSERT_EQ(config_only.status, 200) << config_only.body;
  EXPECT_EQ(config_only.json()["name"], "renamed");
  EXPECT_EQ(config_only.json()["config"], json({{"command", "d"}}));
  // A null config is treated as absent and keeps the stored one.
  EXPECT_EQ(patch(id, R"({"config":null})").json()["config"], json({{"command", "d"}}));

  auto switched = patch(id, R"({"transport_type":"http","config":{"url":"https://mcp.example"}})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.json()["transport_type"], "http");
  EXPECT_EQ(stored_config(id), R"({"url":"https://mcp.example"})");

  // An unknown id answers 404 even for bodies that would fail validation, so the lookup comes
  // before the checks.
  for (const char* body : {"{}", R"({"config":{"url":"u"}})", R"({"transport_type":"http"})"}) {
    auto r = patch("nope", body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.json(), error("MCP server not found: nope")) << body;
  }
}

// A PATCH checks a configuration against the stored transport and then
// writes it; a transport changed in between must not receive it.
TEST_P(McpServersApi, UpdateCheckedAgainstAStaleTransportWritesNothing) {
  using scheduler::db::mcp_servers_write::McpServerChanges;
  using scheduler::db::mcp_servers_write::UpdateOutcome;
  // Drives the write layer directly. checked_transport names the transport the config was
  // validated against, and the update compares it with the row's current transport.
  with_conn([](scheduler::db::Conn& c) {
    insert_mcp_server(c, "m1", "one", R"({"url":"u"})", "http");
    // The row holds http but the config was checked for stdio, so the outcome is TransportChanged
    // rather than an error. The final stored value shows this call wrote nothing.
    McpServerChanges stale{.config = R"({"command":"c"})", .checked_transport = "stdio"};
    auto outcome = scheduler::db::mcp_servers_write::update(c, "m1", stale);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, UpdateOutcome::TransportChanged);

    // A missing row is an error value, not an outcome.
    auto missing = scheduler::db::mcp_servers_write::update(c, "nope", stale);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ApiError::not_found("MCP server not found: nope"));

    // Once the checked transport matches the stored one, the write goes through.
    McpServerChanges current{.config = R"({"url":"v"})", .checked_transport = "http"};
    outcome = scheduler::db::mcp_servers_write::update(c, "m1", current);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, UpdateOutcome::Updated);
  });
  EXPECT_EQ(stored_config("m1"), R"({"url":"v"})");
}

TEST_P(McpServersApi, DeletionIsRefusedWhileAProjectNeedsTheServer) {
  with_conn([](scheduler::db::Conn& c) {
    // One live project, one soft-deleted project with only a completed execution, and one
    // soft-deleted project whose execution is left in its inserted status. All three are attached
    // to m1.
    insert_mcp_server(c, "m1", "one", R"({"command":"c"})");
    insert_project(c, "live", "live");
    insert_project(c, "idle", "deleted, no active execution");
    insert_project(c, "busy", "deleted, active execution");
    soft_delete(c, "projects", "idle");
    soft_delete(c, "projects", "busy");
    insert_execution(c, "e-done", std::string("idle"));
    exec(c, "UPDATE executions SET status = 'completed' WHERE id = 'e-done'");
    insert_execution(c, "e-running", std::string("busy"));
    for (const char* p : {"live", "idle", "busy"}) {
      exec(c, "INSERT INTO project_mcp_servers (project_id, mcp_server_id) VALUES (?, 'm1')", {p});
    }
  });
  // The live project's attachment blocks deletion, and the refusal changes nothing.
  auto attached = remove("m1");
  EXPECT_EQ(attached.status, 409);
  EXPECT_EQ(attached.json(), error("Cannot delete: server is attached to one or more projects. Detach it first."));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_mcp_servers"), 3) << "nothing changed";

  EXPECT_EQ(client().request("DELETE", "/api/projects/live/mcp-servers/m1").status, 204);
  // Now only deleted projects hold m1. The busy one's execution still blocks deletion, yet the
  // idle project's attachment is removed in the same call.
  auto in_use = remove("m1");
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(in_use.json(), error("Cannot delete: server is still in use by active executions. Wait for executions to "
                                 "finish or cancel them first."));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_mcp_servers WHERE project_id = 'busy'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_mcp_servers WHERE project_id = 'idle'"), 0)
      << "the idle deleted project's attachment is cleaned up all the same";

  // Cancelling the execution removes the last blocker.
  with_conn(
      [](scheduler::db::Conn& c) { exec(c, "UPDATE executions SET status = 'canceled' WHERE id = 'e-running'"); });
  // A successful delete answers 204 with an empty body and removes the remaining attachment along
  // with the server.
  auto deleted = remove("m1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(server_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_mcp_servers"), 0);

  auto again = remove("m1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), error("MCP server not found: m1"));
}

LW_INSTANTIATE_BACKENDS(McpServersApi);

// Calls the validator without HTTP. Accepted configs must have a value; refused ones must be
// ValidationFailed with the expected pointer prefix.
TEST(McpServerSchema, PointsAtTheOffendingValue) {
  using scheduler::api::mcp_servers::validate_transport_config;
  struct Case {
    const char* transport;
    const char* config;
    std::string prefix;  // "" : accepted
  };
  // The url is not checked as a URL. A bad nested value is reported at the array index that holds
  // it, and a non-object config is reported at "config" itself.
  const Case cases[] = {
      {"stdio", R"({"command":"c","args":[],"env":{}})", ""},
      {"http", R"({"url":"not a url at all"})", ""},
      {"http", R"({"url":"u","headers":{"a":"1","b":["x"]}})", "config/headers/b: "},
      {"stdio", R"({"command":"c","args":["a","b",{"deep":[1]}]})", "config/args/2: "},
      {"stdio", R"({"command":5})", "config/command: "},
      {"stdio", R"("command")", "config: "},
  };
  for (const auto& c : cases) {
    auto checked = validate_transport_config(c.transport, json::parse(c.config));
    if (c.prefix.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.config << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.config;
    EXPECT_EQ(checked.error().kind(), ApiError::Kind::ValidationFailed);
    EXPECT_TRUE(checked.error().message().starts_with(c.prefix)) << checked.error().message();
  }
}

}  // namespace
