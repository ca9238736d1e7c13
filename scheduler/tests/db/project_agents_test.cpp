/*
 * Tests the project-agent link repository, once per database backend. SetUp seeds project p1 and
 * four agents chosen so that each listing filter shows. One agent sorts last by name and has a
 * description, one has none, one is disabled, and one is soft-deleted. The tests check three
 * things. add skips repeat links and links any existing agent. add fails with a database error
 * that carries the foreign-key cause. list_for_project returns only live, enabled agents in name
 * order and reports its own failures under a fixed prefix.
 */
#include "db/project_agents.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;

class ProjectAgentsRepo : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    // Seeding stops here when the base setup skipped this backend or failed fatally, so no inserts
    // run against a connection that is not usable.
    if (IsSkipped() || HasFatalFailure()) return;
    insert_project(conn(), "p1", "project");
    // zed sorts after amy although it is inserted first, so the listing order has to come from the
    // name. Its description is checked against amy's missing one.
    insert_agent(conn(), {.id = "a-zed", .name = "zed", .description = "last by name"});
    insert_agent(conn(), {.id = "a-amy", .name = "amy"});
    insert_agent(conn(), {.id = "a-off", .name = "bob", .enabled = false});
    insert_agent(conn(), {.id = "a-gone", .name = "cat"});
    // a-gone is still a row after this call, so add can link it. The listing test shows whether
    // such rows are filtered out.
    soft_delete(conn(), "agents", "a-gone");
  }

  std::int64_t link_count() {
    auto row = conn().fetch_one("SELECT COUNT(*) as n FROM project_agents WHERE project_id = 'p1'");
    EXPECT_TRUE(row.has_value());
    // -1 stands for a missing row or count, so the caller's equality check fails instead of
    // matching by chance.
    return row ? row->i64("n").value_or(-1) : -1;
  }

  // On a listing error the failure is recorded and an empty vector comes back, so the caller's
  // comparison fails too.
  std::vector<std::string> listed_ids() {
    auto got = project_agents::list_for_project(conn(), "p1");
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids;
    if (got) {
      for (const PoolAgent& a : *got) ids.push_back(a.agent_id);
    }
    return ids;
  }
};

TEST_P(ProjectAgentsRepo, AddIgnoresRepeatsAndChecksNothingAboutTheAgent) {
  // Five calls, with a-zed twice, leave four rows. The repeat add succeeds without a second link,
  // and the disabled and soft-deleted agents are linked like any other.
  for (const char* id : {"a-zed", "a-zed", "a-amy", "a-off", "a-gone"}) {
    auto added = project_agents::add(conn(), "p1", id);
    EXPECT_TRUE(added.has_value()) << id << ": " << added.error().message();
  }
  EXPECT_EQ(link_count(), 4);
}

TEST_P(ProjectAgentsRepo, AddOfUnknownRowsFailsWithTheForeignKeyMessage) {
  const std::pair<const char*, const char*> pairs[] = {{"p1", "no-agent"}, {"no-project", "a-amy"}};
  for (auto [project_id, agent_id] : pairs) {
    auto added = project_agents::add(conn(), project_id, agent_id);
    ASSERT_FALSE(added.has_value()) << project_id << "/" << agent_id;
    EXPECT_EQ(added.error().kind(), ApiError::Kind::Database);
    std::string message = added.error().message();
    EXPECT_TRUE(message.starts_with("insert project_agent failed: ")) << message;
    // Lowercased so the "foreign key" check matches whatever letter case the backend's message
    // uses. The prefix is checked before this step.
    std::ranges::transform(message, message.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(message.find("foreign key"), std::string::npos) << message;
  }
}

TEST_P(ProjectAgentsRepo, ListingShowsLiveEnabledAgentsByName) {
  // All four agents are linked, yet only amy and zed come back, in name order. The disabled and
  // the soft-deleted agent are filtered out.
  for (const char* id : {"a-zed", "a-amy", "a-off", "a-gone"}) ASSERT_TRUE(project_agents::add(conn(), "p1", id));

  auto got = project_agents::list_for_project(conn(), "p1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].agent_id, "a-amy");
  EXPECT_EQ((*got)[0].name, "amy");
  EXPECT_EQ((*got)[0].description, std::nullopt);
  // No fixture call set agent_type, yet it reads back as claude_sdk.
  EXPECT_EQ((*got)[0].agent_type, "claude_sdk");
  EXPECT_EQ((*got)[1].agent_id, "a-zed");
  EXPECT_EQ((*got)[1].description, "last by name");

  // The link of a disabled agent stays: enabling it brings it back without a new add.
  exec(conn(), "UPDATE agents SET enabled = ? WHERE id = 'a-off'", {true});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a-amy", "a-off", "a-zed"}));
  // Disabling amy hides it again while its link row stays in place.
  exec(conn(), "UPDATE agents SET enabled = ? WHERE id = 'a-amy'", {false});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a-off", "a-zed"}));
}

TEST_P(ProjectAgentsRepo, ListingFailureKeepsTheCauseWhole) {
  // Renaming the table makes the listing query fail. Only the prefix is checked, because the rest
  // is the backend's own message.
  exec(conn(), "ALTER TABLE project_agents RENAME TO pa_gone");
  auto got = project_agents::list_for_project(conn(), "p1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("list project agents failed: ")) << got.error().message();
}

// Instantiates the parameterized tests above; TEST_P cases do not run without an instantiation.
LW_INSTANTIATE_BACKENDS(ProjectAgentsRepo);

}  // namespace
}  // namespace scheduler::db
