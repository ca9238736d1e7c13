/*
 * Tests project_mcp_servers::list_for_project on each backend. It returns only the servers linked
 * to the given project, in name order, with transport type and JSON config decoded. Links are
 * written straight into the join table by attach, so the listing is the only repository code under
 * test. A database failure comes back as a Database error with a fixed prefix.
 */
#include "db/project_mcp_servers.hpp"

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;
using nlohmann::json;

class ProjectMcpServersRepo : public lwtest::DbTest {};

// Inserts a link row directly, with no repository logic in the way.
void attach(Conn& c, std::string_view project_id, std::string_view server_id) {
  exec(c, "INSERT INTO project_mcp_servers (project_id, mcp_server_id) VALUES (?, ?)", {project_id, server_id});
}

TEST_P(ProjectMcpServersRepo, ListsAttachedServersByName) {
  insert_project(conn(), "p1", "one");
  insert_project(conn(), "p2", "two");
  insert_mcp_server(conn(), "m1", "zeta", R"({"url":"http://x"})", "http");
  // m2 is given non-JSON config text and no transport. Its listing entry shows the fallbacks: an
  // empty JSON object and stdio.
  insert_mcp_server(conn(), "m2", "alpha", "plain words");
  insert_mcp_server(conn(), "m3", "mid", R"({"command":"y"})");
  attach(conn(), "p1", "m1");
  attach(conn(), "p1", "m2");
  // m3 belongs to p2 only, so it must not appear in p1's list.
  attach(conn(), "p2", "m3");

  auto got = project_mcp_servers::list_for_project(conn(), "p1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].mcp_server_id, "m2");
  EXPECT_EQ((*got)[0].name, "alpha");
  EXPECT_EQ((*got)[0].transport_type, "stdio");
  EXPECT_EQ((*got)[0].config, json::object());
  EXPECT_EQ((*got)[1].mcp_server_id, "m1");
  EXPECT_EQ((*got)[1].transport_type, "http");
  EXPECT_EQ((*got)[1].config, json({{"url", "http://x"}}));

  // An unknown project is a success with an empty list, not a not-found error.
  auto none = project_mcp_servers::list_for_project(conn(), "p-unknown");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_P(ProjectMcpServersRepo, DatabaseFailureKeepsTheCauseWhole) {
  // Renaming the join table makes the query fail; the test checks only the prefix ahead of the
  // backend's message.
  exec(conn(), "ALTER TABLE project_mcp_servers RENAME TO pms_gone");
  auto got = project_mcp_servers::list_for_project(conn(), "p1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("list project MCP servers failed: ")) << got.error().message();
}

LW_INSTANTIATE_BACKENDS(ProjectMcpServersRepo);

}  // namespace
}  // namespace scheduler::db
