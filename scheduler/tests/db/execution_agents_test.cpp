/*
 * Tests the execution_agents link table. add inserts an execution and agent pair and ignores
 * repeats, and remove returns how many pairs it deleted. list_agent_ids returns every linked agent
 * id. list_agent_configs returns only the linked agents that are enabled and not soft-deleted,
 * ordered by name. The fixture seeds two executions and four agents so the enabled, disabled and
 * soft-deleted cases are all present. Errors are checked for an operation prefix followed by the
 * database's own text.
 */
#include "db/execution_agents.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;

class ExecutionAgentsRepo : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    insert_execution(conn(), "e1");
    insert_execution(conn(), "e2");
    insert_agent(conn(), {.id = "a-zed", .name = "zed"});
    insert_agent(conn(), {.id = "a-amy", .name = "amy", .description = "first by name"});
    insert_agent(conn(), {.id = "a-off", .name = "bob", .enabled = false});
    insert_agent(conn(), {.id = "a-gone", .name = "cat"});
    soft_delete(conn(), "agents", "a-gone");
  }

  // The listing's order is not asserted, so ids are sorted before comparing; a failed call records
  // its error and yields an empty list.
  std::vector<std::string> sorted_ids(std::string_view execution_id) {
    auto got = execution_agents::list_agent_ids(conn(), execution_id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids = got.value_or(std::vector<std::string>{});
    std::ranges::sort(ids);
    return ids;
  }
};

TEST_P(ExecutionAgentsRepo, AddIgnoresRepeatsAndChecksNothingAboutTheAgent) {
  // "a-zed" is added twice to show that a repeat still succeeds; the disabled and soft-deleted
  // agents are linked as well, because add checks only that the rows exist.
  for (const char* id : {"a-zed", "a-zed", "a-amy", "a-off", "a-gone"}) {
    auto added = execution_agents::add(conn(), "e1", id);
    EXPECT_TRUE(added.has_value()) << id << ": " << added.error().message();
  }
  EXPECT_EQ(sorted_ids("e1"), (std::vector<std::string>{"a-amy", "a-gone", "a-off", "a-zed"}));
  // Links belong to one execution: e2 received none.
  EXPECT_TRUE(sorted_ids("e2").empty());
}

TEST_P(ExecutionAgentsRepo, AddOfUnknownRowsFailsWithTheForeignKeyMessage) {
  const std::pair<const char*, const char*> pairs[] = {{"e1", "no-agent"}, {"no-execution", "a-amy"}};
  for (auto [execution_id, agent_id] : pairs) {
    auto added = execution_agents::add(conn(), execution_id, agent_id);
    ASSERT_FALSE(added.has_value()) << execution_id << "/" << agent_id;
    EXPECT_EQ(added.error().kind(), ApiError::Kind::Database);
    std::string message = added.error().message();
    EXPECT_TRUE(message.starts_with("insert execution_agent failed: ")) << message;
    // Lowercasing lets one search find "foreign key" whatever letter case the backend uses in its
    // constraint message.
    std::ranges::transform(message, message.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(message.find("foreign key"), std::string::npos) << message;
  }
}

TEST_P(ExecutionAgentsRepo, ListingShowsLiveEnabledAgentsByName) {
  for (const char* id : {"a-zed", "a-amy", "a-off", "a-gone"}) ASSERT_TRUE(execution_agents::add(conn(), "e1", id));

  auto got = execution_agents::list_agent_configs(conn(), "e1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Of the four linked agents, a-off is disabled and a-gone soft-deleted, which leaves two; "amy"
  // sorts before "zed" by name even though a-zed was added first.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].agent_id, "a-amy");
  EXPECT_EQ((*got)[0].description, "first by name");
  EXPECT_EQ((*got)[1].agent_id, "a-zed");
  EXPECT_EQ((*got)[1].name, "zed");
  EXPECT_EQ((*got)[1].description, std::nullopt);
  EXPECT_EQ((*got)[1].agent_type, "claude_sdk");
}

TEST_P(ExecutionAgentsRepo, RemoveReportsWhetherThePairWasThere) {
  ASSERT_TRUE(execution_agents::add(conn(), "e1", "a-amy"));
  ASSERT_TRUE(execution_agents::add(conn(), "e2", "a-amy"));
  // remove reports the deleted row count: 1 while the pair exists, then 0 on the repeat, with no
  // error either time.
  auto first = execution_agents::remove(conn(), "e1", "a-amy");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 1u);
  auto second = execution_agents::remove(conn(), "e1", "a-amy");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, 0u);
  // Removing e1's pair must leave the same agent's link to e2 in place.
  EXPECT_EQ(sorted_ids("e2"), (std::vector<std::string>{"a-amy"}));
}

TEST_P(ExecutionAgentsRepo, FailuresKeepTheCauseWhole) {
  // After the rename every statement on the table fails, so each function's own error prefix can
  // be checked in turn.
  exec(conn(), "ALTER TABLE execution_agents RENAME TO ea_gone");
  auto listed = execution_agents::list_agent_configs(conn(), "e1");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("list agent configs for execution failed: "))
      << listed.error().message();
  auto ids = execution_agents::list_agent_ids(conn(), "e1");
  ASSERT_FALSE(ids.has_value());
  EXPECT_TRUE(ids.error().message().starts_with("list execution_agents failed: ")) << ids.error().message();
  auto removed = execution_agents::remove(conn(), "e1", "a-amy");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().message().starts_with("delete execution_agent failed: ")) << removed.error().message();
}

LW_INSTANTIATE_BACKENDS(ExecutionAgentsRepo);

}  // namespace
}  // namespace scheduler::db
