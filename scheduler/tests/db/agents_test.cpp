/*
 * Tests the agents repository against each database backend the suite is instantiated for, and
 * tests its row decoder on hand-built rows. Each parameterised test seeds rows through the
 * catalogue fixtures' insert and soft-delete helpers. It then calls agents::get_by_id or
 * agents::get_agent and checks the value or ApiError that comes back. The read cases share one
 * table, so the loop empties agents before each setup. The decoder test needs no database and
 * builds its rows with make_row.
 */
#include "db/agents.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;

// An empty subclass that gives these TEST_P cases their own suite; the connection and backend come
// from lwtest::DbTest, and LW_INSTANTIATE_BACKENDS at the end instantiates the suite.
class AgentsRepo : public lwtest::DbTest {};

// One table-driven read: setup seeds the table, id goes to get_by_id unchanged, and error, when
// set, is the exact ApiError the read must return.
struct ReadCase {
  const char* label;
  std::function<void(Conn&)> setup;
  const char* id;
  std::optional<ApiError> error;  // empty: the read succeeds
};

// A disabled row must still read, while a soft-deleted row must read as not found. The last case
// shows the key is not trimmed: " a1" misses, and it appears verbatim in the message, giving two
// spaces after the colon.
TEST_P(AgentsRepo, GetByIdSeesLiveAgentsOnly) {
  const ReadCase cases[] = {
      {"live agent", [](Conn& c) { insert_agent(c, {.id = "a1", .name = "one"}); }, "a1", std::nullopt},
      {"disabled agent is still read", [](Conn& c) { insert_agent(c, {.id = "a1", .name = "one", .enabled = false}); },
       "a1", std::nullopt},
      {"missing agent", [](Conn&) {}, "a1", ApiError::not_found("agent not found: a1")},
      {"soft-deleted agent reads like a missing one",
       [](Conn& c) {
         insert_agent(c, {.id = "a1", .name = "one"});
         // Only deleted_at is set and the row stays in the table, so the not-found result must
         // come from the query filtering it out.
         soft_delete(c, "agents", "a1");
       },
       "a1", ApiError::not_found("agent not found: a1")},
      {"key is used as given", [](Conn& c) { insert_agent(c, {.id = "a1", .name = "one"}); }, " a1",
       ApiError::not_found("agent not found:  a1")},
  };
  for (const ReadCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    // The cases share the table, so clearing it first keeps one case's row from satisfying the
    // next; for example, "live agent" would otherwise leave a1 behind for "missing agent".
    exec(conn(), "DELETE FROM agents");
    tc.setup(conn());
    // insert_agent fails through an ASSERT inside a helper, which returns only from that helper;
    // checking HasFatalFailure here stops the case instead of reading a half-seeded table.
    ASSERT_FALSE(HasFatalFailure());
    auto got = agents::get_by_id(conn(), tc.id);
    if (tc.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *tc.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->id, tc.id);
    }
  }
}

// Row a1 fills every optional column and is disabled; a2 leaves them unset and clears driver_id,
// so both the value and the null paths of the decoder run.
TEST_P(AgentsRepo, DecodesEveryField) {
  insert_agent(conn(), {.id = "a1",
                        .name = "full",
                        .description = "does things",
                        .config = R"({"command":"x"})",
                        .sandbox_config = R"({"net":false})",
                        .system_prompt = "be brief",
                        .enabled = false});
  // driver_id must be set to nullopt explicitly because AgentSpec defaults it to kClaudeDriverId.
  insert_agent(conn(), {.id = "a2", .name = "bare", .driver_id = std::nullopt});
  // Overwrites both timestamps with the backend's literal for kFixedTs, so they can be compared
  // with fixed_instant() rather than with the clock at insert time.
  exec(conn(), fmt::format("UPDATE agents SET created_at = {0}, updated_at = {0} WHERE id = 'a1'",
                           ts_literal(backend(), kFixedTs)));

  // a1 is read through get_agent and a2 through get_by_id, so the field checks cover both entry
  // points.
  auto full = agents::get_agent(conn(), "a1");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->name, "full");
  EXPECT_EQ(full->description, "does things");
  // agent_type is not part of AgentSpec; insert_agent always writes "claude_sdk".
  EXPECT_EQ(full->agent_type, "claude_sdk");
  EXPECT_EQ(full->driver_id, kClaudeDriverId);
  EXPECT_EQ(full->config, R"({"command":"x"})");
  EXPECT_EQ(full->sandbox_config, R"({"net":false})");
  EXPECT_EQ(full->system_prompt, "be brief");
  EXPECT_FALSE(full->enabled);
  EXPECT_EQ(full->created_at, fixed_instant());
  EXPECT_EQ(full->updated_at, fixed_instant());

  auto bare = agents::get_by_id(conn(), "a2");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->description, std::nullopt);
  EXPECT_EQ(bare->driver_id, std::nullopt);
  EXPECT_EQ(bare->sandbox_config, std::nullopt);
  EXPECT_EQ(bare->system_prompt, std::nullopt);
  // enabled was left at AgentSpec's default of true.
  EXPECT_TRUE(bare->enabled);
}

// Names must be unique only among live agents: a second "dup" is refused while a1 is live, and the
// same name inserts once a1 carries deleted_at.
TEST_P(AgentsRepo, NameIsFreeAgainAfterSoftDelete) {
  insert_agent(conn(), {.id = "a1", .name = "dup"});
  // Plain execute rather than insert_agent, because insert_agent asserts success and this insert
  // is expected to fail.
  auto clash = conn().execute(
      "INSERT INTO agents (id, name, agent_type, config) VALUES ('a2', 'dup', 'claude_sdk', '{}')");
  ASSERT_FALSE(clash.has_value());
  soft_delete(conn(), "agents", "a1");
  // Reusing id a2 also shows the refused insert left no row behind.
  insert_agent(conn(), {.id = "a2", .name = "dup"});
  auto got = agents::get_by_id(conn(), "a2");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "dup");
}

// Renaming the table makes the select itself fail. The error must therefore have the Database kind
// and the repository's prefix. The prefix "fetch agent failed: " does not contain "agents", so
// finding that word shows the database's own text was kept.
TEST_P(AgentsRepo, DatabaseFailureKeepsTheCauseWhole) {
  exec(conn(), "ALTER TABLE agents RENAME TO agents_gone");
  auto got = agents::get_by_id(conn(), "a1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("fetch agent failed: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("agents"), std::string::npos) << got.error().message();
}

LW_INSTANTIATE_BACKENDS(AgentsRepo);

// Rows a real select cannot produce: the decoder reports them, never crashes.
TEST(AgentDecoder, ReadsSqliteIntegerBooleansAndRejectsBadRows) {
  // Builds a complete agent row with every column the decoder reads; only enabled, created_at and
  // name vary per case.
  auto row = [](Row::Cell enabled, Row::Cell created_at, Row::Cell name) {
    return make_row({{"id", text_cell("a1")},
                     {"name", std::move(name)},
                     {"description", null_cell()},
                     {"agent_type", text_cell("acp")},
                     {"driver_id", null_cell()},
                     {"config", text_cell("{}")},
                     {"sandbox_config", null_cell()},
                     {"system_prompt", null_cell()},
                     {"enabled", std::move(enabled)},
                     {"created_at", std::move(created_at)},
                     {"updated_at", text_cell("2025-03-01T08:05:09Z")}});
  };
  const auto ts = text_cell("2025-03-01T08:05:09Z");

  // SQLite stores booleans as integers. 0 must read as false, and both 1 and 2 as true, so nonzero
  // values are not compared against 1 alone.
  for (auto [stored, expected] : {std::pair{0, false}, {1, true}, {2, true}}) {
    auto a = agents::agent_from_row(row(int_cell(stored), ts, text_cell("n")));
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->enabled, expected) << stored;
  }

  // A text that is not a timestamp must give a Database error naming created_at, not a crash or a
  // default time.
  auto bad_ts = agents::agent_from_row(row(int_cell(1), text_cell("yesterday"), text_cell("n")));
  ASSERT_FALSE(bad_ts.has_value());
  EXPECT_EQ(bad_ts.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(bad_ts.error().message().starts_with("parse created_at failed: ")) << bad_ts.error().message();

  // A null in the name column must fail to decode rather than produce an agent.
  auto null_name = agents::agent_from_row(row(int_cell(1), ts, null_cell()));
  ASSERT_FALSE(null_name.has_value());
  EXPECT_EQ(null_name.error().kind(), ApiError::Kind::Database);

  // A row with only an id checks that absent columns are reported as a Database error.
  auto missing = agents::agent_from_row(make_row({{"id", text_cell("a1")}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ApiError::Kind::Database);
}

}  // namespace
}  // namespace scheduler::db
