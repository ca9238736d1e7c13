/*
 * Tests the sessions repository on each backend. It covers full row decoding, listing by execution
 * oldest first, unconditional and conditional status updates with their effect on completed_at,
 * claiming stale sessions for failure against a cut-off, progress touching, and slug lists. SetUp
 * seeds the shared agent and executions e1 and e2. Rows and timestamps are written directly
 * through the run fixtures and read back through get_by_id. Table-driven cases clear the sessions
 * table each round, so every case starts from one fresh row.
 */
#include "db/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "db/status.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::run;
using std::chrono::seconds;

class SessionsRepo : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    insert_agent(conn());
    insert_execution(conn(), "e1");
    insert_execution(conn(), "e2");
  }

  // On error the failure is recorded and a default Session is returned, so later field checks fail
  // instead of reading an empty optional.
  Session read(std::string_view id) {
    auto s = sessions::get_by_id(conn(), id);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : Session{};
  }
};

TEST_P(SessionsRepo, GetByIdDecodesTheRow) {
  insert_session(conn(), {.id = "root", .execution_id = "e1"});
  insert_session(conn(), {.id = "child", .execution_id = "e1", .parent_session_id = "root", .status = "working",
                          .slug = "fixer"});
  // Fills the optional columns that insert_session leaves empty, so each one is checked on decode.
  exec(conn(),
       "UPDATE sessions SET agent_session_id = ?, cwd = ?, worktree_path = ?, base_commit_sha = ?, metadata = ?, "
       "recovery_attempts = ? WHERE id = ?",
       {"as-1", "/w", "/w/.wt", "abc123", R"({"m":1})", 2, "child"});
  // The four timestamps sit 0, 1, 2 and 3 seconds past the fixed instant. If the decoder swapped
  // any two columns, a check would fail.
  set_ts(conn(), "sessions", "child", "created_at", kFixedTs);
  set_ts(conn(), "sessions", "child", "updated_at", fixed_plus(1));
  set_ts(conn(), "sessions", "child", "completed_at", fixed_plus(2));
  set_ts(conn(), "sessions", "child", "last_progress_at", fixed_plus(3));

  const Session child = read("child");
  EXPECT_EQ(child.execution_id, "e1");
  EXPECT_EQ(child.parent_session_id, "root");
  EXPECT_EQ(child.agent_id, kAgentId);
  EXPECT_EQ(child.agent_session_id, "as-1");
  EXPECT_EQ(child.cwd, "/w");
  EXPECT_EQ(child.worktree_path, "/w/.wt");
  EXPECT_EQ(child.base_commit_sha, "abc123");
  EXPECT_EQ(child.status, "working");
  EXPECT_EQ(child.metadata, R"({"m":1})");
  EXPECT_EQ(child.slug, "fixer");
  EXPECT_EQ(child.recovery_attempts, 2);
  EXPECT_EQ(child.created_at, fixed_instant());
  EXPECT_EQ(child.updated_at, fixed_instant() + seconds(1));
  EXPECT_EQ(child.completed_at, fixed_instant() + seconds(2));
  EXPECT_EQ(child.last_progress_at, fixed_instant() + seconds(3));

  const Session root = read("root");
  // The root shows the empty cases: a null parent, the fixture's default empty slug, and unset
  // optional columns read back as nullopt.
  EXPECT_EQ(root.parent_session_id, std::nullopt);
  EXPECT_EQ(root.slug, "");
  EXPECT_EQ(root.agent_session_id, std::nullopt);
  EXPECT_EQ(root.completed_at, std::nullopt);

  auto missing = sessions::get_by_id(conn(), "s9");
  ASSERT_FALSE(missing.has_value());
  // An unknown id is not_found with the id in the message.
  EXPECT_EQ(missing.error(), ApiError::not_found("session not found: s9"));
}

TEST_P(SessionsRepo, ListByExecutionIsOldestFirst) {
  insert_session(conn(), {.id = "late", .execution_id = "e1"});
  insert_session(conn(), {.id = "early", .execution_id = "e1"});
  insert_session(conn(), {.id = "other", .execution_id = "e2"});
  // "late" is inserted first but stamped 60 s after "early". The expected order therefore comes
  // from created_at, not from insertion order.
  set_ts(conn(), "sessions", "late", "created_at", fixed_plus(60));
  set_ts(conn(), "sessions", "early", "created_at", kFixedTs);

  auto listed = sessions::list_by_execution(conn(), "e1");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "early");
  EXPECT_EQ((*listed)[1].id, "late");

  // Both unknown executions list as empty successes, not as errors.
  for (const char* execution : {"e-none", "e9"}) {
    auto none = sessions::list_by_execution(conn(), execution);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

TEST_P(SessionsRepo, UpdateStatusIsUnconditional) {
  struct Case {
    const char* label;
    const char* before;
    const char* after;
    bool completed_set;
  };
  // Each row starts with completed_at already set. Moving to a non-terminal status clears it, and
  // moving to a terminal one stamps it anew. A failed session can also be moved back to working.
  const Case cases[] = {
      {"failed back to working clears completed_at", "failed", "working", false},
      {"failed to canceled stamps completed_at anew", "failed", "canceled", true},
      {"same status is still a write", "input-required", "input-required", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Clearing the table lets every case recreate s1 from scratch.
    exec(conn(), "DELETE FROM sessions");
    insert_session(conn(), {.id = "s1", .execution_id = "e1", .status = tc.before});
    set_ts(conn(), "sessions", "s1", "updated_at", kFixedTs);
    set_ts(conn(), "sessions", "s1", "completed_at", kFixedTs);

    auto done = sessions::update_status(conn(), "s1", tc.after);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const Session s = read("s1");
    EXPECT_EQ(s.status, tc.after);
    // updated_at moves past the fixed instant in every case, including a write of the same status.
    EXPECT_GT(s.updated_at, fixed_instant());
    if (tc.completed_set) {
      ASSERT_TRUE(s.completed_at.has_value());
      EXPECT_GT(*s.completed_at, fixed_instant());
    } else {
      EXPECT_EQ(s.completed_at, std::nullopt);
    }
  }

  auto missing = sessions::update_status(conn(), "s9", "working");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ApiError::not_found("session not found: s9"));

  // "paused" is rejected by the table's check constraint. That failure comes back as a Database
  // error, not as not_found.
  auto bad = sessions::update_status(conn(), "s1", "paused");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(bad.error().message().starts_with("update session status failed: "));
}

TEST_P(SessionsRepo, ConditionalUpdateNeverLeavesATerminalStatus) {
  struct Case {
    const char* label;
    const char* before;
    const char* id;
    const char* new_status;
    const char* expected;
    bool changed;
  };
  // expected is the status the caller believes the row has, and changed is the result reported
  // back. A terminal "before" status blocks the write even when expected matches it. An unknown id
  // returns false, not an error.
  const Case cases[] = {
      {"expected status matches", "submitted", "s1", "input-required", "submitted", true},
      {"to a terminal status", "working", "s1", "completed", "working", true},
      {"lost race: the status moved on", "working", "s1", "input-required", "submitted", false},
      {"a terminal session is never reopened", "failed", "s1", "submitted", "failed", false},
      {"nor turned into another terminal status", "completed", "s1", "failed", "completed", false},
      {"nor restamped", "canceled", "s1", "canceled", "canceled", false},
      {"unknown id", "submitted", "s9", "working", "submitted", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    exec(conn(), "DELETE FROM sessions");
    insert_session(conn(), {.id = "s1", .execution_id = "e1", .status = tc.before});
    set_ts(conn(), "sessions", "s1", "updated_at", kFixedTs);
    // completed_at is set only for a terminal starting status, like a row the repository itself
    // would leave behind.
    set_ts(conn(), "sessions", "s1", "completed_at", db::is_terminal_status(tc.before)
                                                         ? std::optional<std::string_view>(kFixedTs)
                                                         : std::nullopt);

    auto changed = sessions::update_status_if(conn(), tc.id, tc.new_status, tc.expected);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(*changed, tc.changed);

    const Session s = read("s1");
    if (tc.changed) {
      EXPECT_EQ(s.status, tc.new_status);
      EXPECT_GT(s.updated_at, fixed_instant());
      // completed_at is present exactly when the new status is terminal.
      EXPECT_EQ(s.completed_at.has_value(), db::is_terminal_status(tc.new_status));
    } else {
      EXPECT_EQ(s.status, tc.before);
      // A refused update leaves updated_at at the fixed instant, which shows that nothing was
      // written.
      EXPECT_EQ(s.updated_at, fixed_instant());
    }
  }

  // s1 is "submitted" from the last case, so the write reaches the check constraint.
  auto bad = sessions::update_status_if(conn(), "s1", "paused", "submitted");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("conditional update session status failed: "));
}

TEST(SessionsCutoff, RendersTheBackendForm) {
  using namespace std::chrono;
  // The 250 ms fraction shows how each backend form treats sub-second parts.
  const support::UtcTime t = sys_days{year{2026} / 3 / 1} + hours{12} + minutes{0} + seconds{5} + milliseconds{250};
  // The SQLite form stops at whole seconds. The PostgreSQL form keeps microseconds and adds the
  // +00 offset.
  EXPECT_EQ(sessions::cutoff_text(DbBackend::Sqlite, t), "2026-03-01 12:00:05");
  EXPECT_EQ(sessions::cutoff_text(DbBackend::Postgres, t), "2026-03-01 12:00:05.250000+00");
}

TEST_P(SessionsRepo, StaleClaimComparesStrictlyWithTheCutoff) {
  // The cut-off is the fixed instant plus 100 s; "old" lies before it, "new" after.
  const std::string old_ts = fixed_plus(0);
  // A value exactly at the cut-off, used to show the comparison is strict.
  const std::string at_cutoff = fixed_plus(100);
  const std::string new_ts = fixed_plus(200);
  struct Case {
    const char* label;
    const char* status;
    std::string last_progress_at;
    std::string updated_at;
    bool claimed;
  };
  // A working session is judged by last_progress_at, and an input-required one by updated_at. Each
  // is claimed only when that value is strictly before the cut-off. submitted and terminal
  // sessions are never claimed, whatever their times.
  const Case cases[] = {
      {"working with old progress despite a recent heartbeat", "working", old_ts, new_ts, true},
      {"working with recent progress", "working", new_ts, old_ts, false},
      {"working with progress exactly at the cut-off", "working", at_cutoff, old_ts, false},
      {"input-required judged by its last update", "input-required", new_ts, old_ts, true},
      {"input-required recently updated", "input-required", old_ts, new_ts, false},
      {"submitted is never claimed", "submitted", old_ts, old_ts, false},
      {"terminal is never claimed", "completed", old_ts, old_ts, false},
  };
  // The cut-off is rendered in the current backend's form, as a caller would pass it.
  const std::string cutoff = sessions::cutoff_text(backend(), fixed_instant() + seconds(100));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    exec(conn(), "DELETE FROM sessions");
    insert_session(conn(), {.id = "s1", .execution_id = "e1", .status = tc.status});
    set_ts(conn(), "sessions", "s1", "last_progress_at", tc.last_progress_at);
    set_ts(conn(), "sessions", "s1", "updated_at", tc.updated_at);

    auto claimed = sessions::try_claim_for_failure(conn(), "s1", cutoff);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    EXPECT_EQ(*claimed, tc.claimed);
    const Session s = read("s1");
    EXPECT_EQ(s.status, tc.claimed ? "failed" : tc.status);
    if (tc.claimed) {
      EXPECT_TRUE(s.completed_at.has_value());
      // A claimed session is already failed, so a second claim returns false, and only one caller
      // wins.
      auto again = sessions::try_claim_for_failure(conn(), "s1", cutoff);
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(*again) << "a second claim";
    }
  }
  // An unknown id is not claimed and is not an error.
  auto unknown = sessions::try_claim_for_failure(conn(), "s9", cutoff);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
}

TEST_P(SessionsRepo, TouchLastProgressMovesBothTimestamps) {
  insert_session(conn(), {.id = "s1", .execution_id = "e1", .status = "working"});
  set_ts(conn(), "sessions", "s1", "last_progress_at", kFixedTs);
  set_ts(conn(), "sessions", "s1", "updated_at", kFixedTs);

  ASSERT_TRUE(sessions::touch_last_progress(conn(), "s1").has_value());
  const Session s = read("s1");
  EXPECT_GT(s.last_progress_at, fixed_instant());
  EXPECT_GT(s.updated_at, fixed_instant());
  EXPECT_EQ(s.status, "working");

  // Touching an unknown id still succeeds; nothing reports that no row matched.
  EXPECT_TRUE(sessions::touch_last_progress(conn(), "s9").has_value());
}

TEST_P(SessionsRepo, SlugListsOfSiblingsAndRoots) {
  // Tree for the slug lists. Roots r1 (slug "lead") and r2 (no slug) are in e1, and root r3 is in
  // e2. r1 has children c1, c2 (canceled) and c3 (failed, no slug). g1 is a grandchild under c1.
  insert_session(conn(), {.id = "r1", .execution_id = "e1", .slug = "lead"});
  insert_session(conn(), {.id = "r2", .execution_id = "e1"});
  insert_session(conn(), {.id = "r3", .execution_id = "e2", .slug = "elsewhere"});
  insert_session(conn(), {.id = "c1", .execution_id = "e1", .parent_session_id = "r1", .slug = "a"});
  insert_session(conn(), {.id = "c2", .execution_id = "e1", .parent_session_id = "r1", .status = "canceled",
                          .slug = "b"});
  insert_session(conn(), {.id = "c3", .execution_id = "e1", .parent_session_id = "r1", .status = "failed"});
  insert_session(conn(), {.id = "g1", .execution_id = "e1", .parent_session_id = "c1", .slug = "deep"});

  auto siblings = sessions::sibling_slugs(conn(), "r1");
  ASSERT_TRUE(siblings.has_value()) << siblings.error().message();
  // Sorted before comparing, because the test does not rely on any order from sibling_slugs.
  std::sort(siblings->begin(), siblings->end());
  // Given r1, sibling_slugs returns the slugs of r1's children. The canceled child's "b" is kept,
  // the grandchild's "deep" is not, and c3, which has no slug, is absent.
  EXPECT_EQ(*siblings, (std::vector<std::string>{"a", "b"}));

  auto roots = sessions::root_slugs(conn(), "e1");
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  // Only r1's slug is listed for e1. r2 has no slug, and r3 belongs to e2.
  EXPECT_EQ(*roots, (std::vector<std::string>{"lead"}));

  // c3 has no children, so its list is empty rather than an error.
  auto none = sessions::sibling_slugs(conn(), "c3");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

LW_INSTANTIATE_BACKENDS(SessionsRepo);

}  // namespace
}  // namespace scheduler::db
