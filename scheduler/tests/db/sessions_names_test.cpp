/*
 * Tests sessions::compute_depth. It counts how many parent links can be climbed from a session
 * while staying inside the given execution, and caps the count at 11. SetUp builds a 14-long
 * parent chain d0..d13 in execution e1 and leaves e2 empty. The cases check the cap, zero for a
 * wrong execution or unknown id, a stop at a parent from another execution, a cycle that ends at
 * the cap, and the error on a failed query.
 */
#include "db/sessions_names.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::run;

class SessionDepth : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    insert_agent(conn());
    insert_execution(conn(), "e1");
    insert_execution(conn(), "e2");
    // A chain of 14 sessions in e1: d0 (root) ... d13.
    for (int i = 0; i < 14; ++i) {
      // Each d{i} has parent d{i-1}, and d0 is the root. d13 therefore has 13 ancestors, more than
      // the cap.
      insert_session(conn(), {.id = fmt::format("d{}", i),
                              .execution_id = "e1",
                              .parent_session_id = i == 0 ? std::nullopt : std::optional(fmt::format("d{}", i - 1))});
    }
  }

  std::int64_t depth(std::string_view id, std::string_view execution) {
    auto d = sessions::compute_depth(conn(), id, execution);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    // -1 marks an error, so the caller's expected depth cannot match by accident.
    return d.value_or(-1);
  }
};

TEST_P(SessionDepth, CountsAncestorsWithinTheExecutionUpToEleven) {
  EXPECT_EQ(depth("d0", "e1"), 0);
  EXPECT_EQ(depth("d1", "e1"), 1);
  EXPECT_EQ(depth("d5", "e1"), 5);
  EXPECT_EQ(depth("d11", "e1"), 11);
  // d13 has 13 ancestors, but the climb stops at 11.
  EXPECT_EQ(depth("d13", "e1"), 11);
  // Not a session of that execution, or not a session at all.
  EXPECT_EQ(depth("d5", "e2"), 0);
  EXPECT_EQ(depth("nope", "e1"), 0);
}

TEST_P(SessionDepth, ClimbStopsAtAParentInAnotherExecution) {
  insert_session(conn(), {.id = "x1", .execution_id = "e2", .parent_session_id = "d3"});
  insert_session(conn(), {.id = "x2", .execution_id = "e2", .parent_session_id = "x1"});
  // The chain runs x2 to x1 (e2) to d3 (e1). Only x1 counts, because d3 is outside e2, so the
  // depth is 1 and not 5.
  EXPECT_EQ(depth("x2", "e2"), 1);
}

TEST_P(SessionDepth, CycleEndsAtEleven) {
  // d0 now points to d2, which closes the loop d0, d1, d2, d0. Climbing from d2 never reaches a
  // root, yet the result still stops at 11.
  exec(conn(), "UPDATE sessions SET parent_session_id = ? WHERE id = ?", {"d2", "d0"});
  EXPECT_EQ(depth("d2", "e1"), 11);
}

TEST_P(SessionDepth, FailureIsReported) {
  exec(conn(), "DROP TABLE task_queue");
  exec(conn(), "DROP TABLE events");
  // With sessions renamed, the depth query fails, and the error carries the "compute depth failed:
  // " prefix.
  exec(conn(), "ALTER TABLE sessions RENAME TO sessions_gone");
  auto d = sessions::compute_depth(conn(), "d1", "e1");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(d.error().message().starts_with("compute depth failed: ")) << d.error().message();
}

LW_INSTANTIATE_BACKENDS(SessionDepth);

}  // namespace
}  // namespace scheduler::db
