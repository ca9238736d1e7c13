/*
 * Tests the MCP server repository on each backend. Stored config text is parsed as JSON whatever
 * it holds, and text that does not parse reads as an empty object. Absent or deleted rows are
 * not-found errors naming the id, and a failing query becomes a database error that keeps the
 * backend's message. config_from_text is also checked on its own against invalid UTF-8.
 */
#include "db/mcp_servers.hpp"

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;
using nlohmann::json;

class McpServersRepo : public lwtest::DbTest {};

TEST_P(McpServersRepo, ConfigIsParsedWhateverItHolds) {
  struct Case {
    const char* stored;
    json expected;
  };
  // Valid JSON comes back as it is, including arrays, strings and null. Plain words, truncated
  // JSON and empty text all become an empty object rather than an error.
  const Case cases[] = {
      {R"({"command":"npx","args":["-y","srv"]})", json{{"command", "npx"}, {"args", {"-y", "srv"}}}},
      {"[1,2]", json::array({1, 2})},
      {"\"text\"", json("text")},
      {"null", json(nullptr)},
      {"plain words", json::object()},
      {"{\"unclosed\":", json::object()},
      {"", json::object()},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.stored);
    // Ids m0, m1, ... keep every case's row distinct, and the name check proves the right row was
    // read.
    const std::string id = fmt::format("m{}", n++);
    insert_mcp_server(conn(), id, "srv-" + id, tc.stored);
    auto got = mcp_servers::get_by_id(conn(), id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->config, tc.expected);
    EXPECT_EQ(got->name, "srv-" + id);
    EXPECT_EQ(got->transport_type, "stdio");
  }
}

TEST_P(McpServersRepo, MissingAndDeletedServersAreNotFound) {
  insert_mcp_server(conn(), "m1", "one", "{}", "http");
  exec(conn(), "DELETE FROM mcp_servers WHERE id = 'm1'");
  for (const char* id : {"m1", "never"}) {
    auto got = mcp_servers::get_by_id(conn(), id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error(), ApiError::not_found(fmt::format("MCP server not found: {}", id)));
  }
}

TEST_P(McpServersRepo, DatabaseFailureKeepsTheCauseWhole) {
  // Renaming the table makes the lookup's query fail. The error must keep the backend's message,
  // which names the missing table, after the fixed prefix.
  exec(conn(), "ALTER TABLE mcp_servers RENAME TO mcp_servers_gone");
  auto got = mcp_servers::get_by_id(conn(), "m1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("fetch MCP server failed: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("mcp_servers"), std::string::npos) << got.error().message();
}

LW_INSTANTIATE_BACKENDS(McpServersRepo);

TEST(McpServerConfig, InvalidUtf8IsNotJson) {
  EXPECT_EQ(mcp_servers::config_from_text("\"\xff\""), json::object());
}

}  // namespace
}  // namespace scheduler::db
