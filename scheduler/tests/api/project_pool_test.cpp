/*
 * Checks the project pool endpoints that link agents and MCP servers to a project on each backend.
 * Adding is idempotent, lists are ordered by name, and removal needs an existing link. Disabled,
 * deleted or unknown members are refused. A deleted or unknown project answers 404 on every route.
 * SetUp seeds one project, four agents (one disabled, one soft-deleted) and three MCP servers (one
 * with a config that does not parse); add_agent and attach wrap the two POST routes.
 */
#include "api/project_pool.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "kit/app_fixture.hpp"

namespace {

using namespace lwtest::catalogue;
using nlohmann::json;

class ProjectPoolApi : public lwtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](scheduler::db::Conn& c) {
      insert_project(c, "p1", "project");
      insert_agent(c, {.id = "a-zulu", .name = "zulu", .description = "last by name"});
      insert_agent(c, {.id = "a-alpha", .name = "alpha"});
      insert_agent(c, {.id = "a-off", .name = "off", .enabled = false});
      insert_agent(c, {.id = "a-gone", .name = "gone"});
      soft_delete(c, "agents", "a-gone");
      // Only m-web names a transport; the listing shows the others as stdio.
      insert_mcp_server(c, "m-web", "web", R"({"url":"http://x"})", "http");
      insert_mcp_server(c, "m-fs", "fs", R"({"command":"fs"})");
      insert_mcp_server(c, "m-bad", "broken", "not json");
    });
  }

  lwtest::HttpResponse add_agent(const std::string& agent_id, const std::string& project = "p1") {
    return client().post_json("/api/projects/" + project + "/agents", json{{"agent_id", agent_id}}.dump());
  }
  lwtest::HttpResponse attach(const std::string& server_id, const std::string& project = "p1") {
    return client().post_json("/api/projects/" + project + "/mcp-servers", json{{"mcp_server_id", server_id}}.dump());
  }
  static json error(const std::string& message) { return {{"error", message}}; }
};

TEST_P(ProjectPoolApi, AgentsAreAddedOnceListedByNameAndRemoved) {
  // The second round re-adds the same ids and still gets 204 with an empty body, while the row
  // count stays at 2.
  for (int round = 0; round < 2; ++round) {
    for (const char* id : {"a-zulu", "a-alpha"}) {
      auto r = add_agent(id);
      EXPECT_EQ(r.status, 204) << id;
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_agents WHERE project_id = 'p1'"), 2);

  auto listed = client().get("/api/projects/p1/agents");
  ASSERT_EQ(listed.status, 200);
  // Sorted by name rather than insertion order, with a null description when none was set.
  EXPECT_EQ(listed.body,
            R"([{"agent_id":"a-alpha","name":"alpha","description":null,"agent_type":"claude_sdk"},)"
            R"({"agent_id":"a-zulu","name":"zulu","description":"last by name","agent_type":"claude_sdk"}])");

  // Disabled after joining: hidden from the listing but still in the pool.
  with_conn([](scheduler::db::Conn& c) { exec(c, "UPDATE agents SET enabled = ? WHERE id = 'a-zulu'", {false}); });
  EXPECT_EQ(client().get("/api/projects/p1/agents").json().size(), 1u);
  with_conn([](scheduler::db::Conn& c) { exec(c, "UPDATE agents SET enabled = ? WHERE id = 'a-zulu'", {true}); });
  EXPECT_EQ(client().get("/api/projects/p1/agents").json().size(), 2u);
  with_conn([](scheduler::db::Conn& c) { exec(c, "UPDATE agents SET enabled = ? WHERE id = 'a-zulu'", {false}); });

  // Removal finds the row even while the agent is disabled, and a second removal is 404.
  EXPECT_EQ(client().request("DELETE", "/api/projects/p1/agents/a-zulu").status, 204) << "a disabled agent's row";
  auto again = client().request("DELETE", "/api/projects/p1/agents/a-zulu");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), error("agent a-zulu not in project pool"));
  EXPECT_EQ(client().get("/api/projects/p1/agents").json().size(), 1u);
}

TEST_P(ProjectPoolApi, AgentsThatCannotJoinAreRefused) {
  struct Case {
    std::string agent_id;
    int status;
    std::string error;
  };
  // A disabled agent is a 400, while a soft-deleted one is reported as not found, just like an
  // unknown id.
  const Case cases[] = {
      {"a-off", 400, "agent is disabled: a-off"},
      {"a-gone", 404, "agent not found: a-gone"},
      {"nobody", 404, "agent not found: nobody"},
  };
  for (const auto& c : cases) {
    auto r = add_agent(c.agent_id);
    EXPECT_EQ(r.status, c.status) << c.agent_id;
    EXPECT_EQ(r.json(), error(c.error)) << c.agent_id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_agents"), 0);
}

TEST_P(ProjectPoolApi, McpServersAreAttachedOnceListedByNameAndDetached) {
  for (int round = 0; round < 2; ++round) {
    // m-bad attaches like the others even though its config does not parse.
    for (const char* id : {"m-web", "m-fs", "m-bad"}) EXPECT_EQ(attach(id).status, 204) << id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_mcp_servers WHERE project_id = 'p1'"), 3);

  auto listed = client().get("/api/projects/p1/mcp-servers");
  ASSERT_EQ(listed.status, 200);
  // Sorted by name (broken, fs, web), with the unparseable config shown as an empty object.
  EXPECT_EQ(listed.body,
            R"([{"mcp_server_id":"m-bad","name":"broken","transport_type":"stdio","config":{}},)"
            R"({"mcp_server_id":"m-fs","name":"fs","transport_type":"stdio","config":{"command":"fs"}},)"
            R"({"mcp_server_id":"m-web","name":"web","transport_type":"http","config":{"url":"http://x"}}])");

  auto unknown = attach("m-none");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), error("MCP server not found: m-none"));

  EXPECT_EQ(client().request("DELETE", "/api/projects/p1/mcp-servers/m-fs").status, 204);
  auto again = client().request("DELETE", "/api/projects/p1/mcp-servers/m-fs");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), error("MCP server m-fs not in project pool"));
  EXPECT_EQ(client().get("/api/projects/p1/mcp-servers").json().size(), 2u);
}

// A soft-deleted project is refused just like an unknown one on all six routes, while its pool
// rows stay.
TEST_P(ProjectPoolApi, EveryRouteRefusesADeletedOrUnknownProject) {
  EXPECT_EQ(add_agent("a-alpha").status, 204);
  EXPECT_EQ(attach("m-fs").status, 204);
  with_conn([](scheduler::db::Conn& c) { soft_delete(c, "projects", "p1"); });

  for (const std::string project : {"p1", "nope"}) {
    const std::string base = "/api/projects/" + project;
    // The requests run in list order because a braced initializer evaluates left to right.
    const lwtest::HttpResponse answers[] = {
        client().get(base + "/agents"),
        add_agent("a-alpha", project),
        client().request("DELETE", base + "/agents/a-alpha"),
        client().get(base + "/mcp-servers"),
        attach("m-fs", project),
        client().request("DELETE", base + "/mcp-servers/m-fs"),
    };
    for (const auto& r : answers) {
      EXPECT_EQ(r.status, 404) << project;
      EXPECT_EQ(r.json(), error("project not found: " + project));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_agents"), 1) << "the rows of a deleted project stay";
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_mcp_servers"), 1);
}

LW_INSTANTIATE_BACKENDS(ProjectPoolApi);

}  // namespace
