#include "services/cascade.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/sessions.hpp"
#include "kit/capture.hpp"
#include "kit/process.hpp"
#include "services/service_fixture.hpp"

namespace scheduler::services::cascade {
namespace {

using namespace lwtest::run;
using nlohmann::json;

class Cascade : public lwtest::ServiceTest {
 protected:
  // R (input-required)
  // ├── A (working)
  // │   └── B (input-required)
  // └── C (completed)
  //     └── D (working)      a live grandchild below an ended child
  // plus Z (working), the root of another execution, which no cascade reaches.
  void SetUp() override {
    lwtest::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](db::Conn& c) {
      insert_agent(c);
      insert_execution(c, "e1", "input-required");
      insert_execution(c, "e2", "working");
      insert_session(c, {.id = "R", .execution_id = "e1", .status = "input-required"});
      insert_session(c, {.id = "A", .execution_id = "e1", .parent_session_id = "R", .status = "working"});
      insert_session(c, {.id = "B", .execution_id = "e1", .parent_session_id = "A", .status = "input-required"});
      insert_session(c, {.id = "C", .execution_id = "e1", .parent_session_id = "R", .status = "completed"});
      insert_session(c, {.id = "D", .execution_id = "e1", .parent_session_id = "C", .status = "working"});
      insert_session(c, {.id = "Z", .execution_id = "e2", .status = "working"});
      int second = 0;
      for (const char* id : {"R", "A", "B", "C", "D", "Z"}) set_ts(c, "sessions", id, "created_at", fixed_plus(second++));
    });
  }

  // When A's status changes, a new submitted session N appears under
  // `parent`, as a delegation committing meanwhile would make it.
  void child_appears_when_a_changes(std::string_view parent) {
    with_conn([&](db::Conn& c) {
      lwtest::rows::trigger(c, "late_child", "AFTER UPDATE OF status", "sessions", "NEW.id = 'A'",
                            fmt::format("INSERT INTO sessions (id, execution_id, parent_session_id, agent_id, status, "
                                        "last_progress_at) SELECT 'N', execution_id, '{}', agent_id, 'submitted', "
                                        "last_progress_at FROM sessions WHERE id = 'A';",
                                        parent));
    });
  }

  Result<std::uint64_t> cascade(std::string root, bool include_root, bool cancel_idle) {
    return run(terminate_subtree(pool(), events(), queue(), std::move(root), include_root, cancel_idle));
  }
};

TEST_P(Cascade, EndsLiveSessionsOfTheSubtreeByTheFlags) {
  struct Case {
    bool include_root;
    bool cancel_idle;
    std::map<std::string, std::string> after;  // sessions that change, with their new status
  };
  const Case cases[] = {
      {true, false, {{"R", "completed"}, {"A", "canceled"}, {"B", "completed"}, {"D", "canceled"}}},
      {true, true, {{"R", "canceled"}, {"A", "canceled"}, {"B", "canceled"}, {"D", "canceled"}}},
      {false, true, {{"A", "canceled"}, {"B", "canceled"}, {"D", "canceled"}}},
      {false, false, {{"A", "canceled"}, {"B", "completed"}, {"D", "canceled"}}},
  };
  const std::map<std::string, std::string> before = {{"R", "input-required"}, {"A", "working"},
                                                     {"B", "input-required"}, {"C", "completed"},
                                                     {"D", "working"},        {"Z", "working"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "include_root=" << k.include_root << " cancel_idle=" << k.cancel_idle);
    with_conn([&](db::Conn& c) {
      exec(c, "DELETE FROM events");
      for (const auto& [id, status] : before) exec(c, "UPDATE sessions SET status = ? WHERE id = ?", {status, id});
    });
    auto rx = events().subscribe();
    auto ticket = queue::wait_ticket(queue());

    auto ended = cascade("R", k.include_root, k.cancel_idle);

    ASSERT_TRUE(ended.has_value()) << ended.error().debug();
    EXPECT_EQ(*ended, k.after.size());
    std::vector<std::int64_t> stored;
    for (const auto& [id, was] : before) {
      auto it = k.after.find(id);
      const std::string expected = it == k.after.end() ? was : it->second;
      EXPECT_EQ(status_of("sessions", id), expected) << id;
      auto changes = state_changes("e1", id);
      if (it == k.after.end()) {
        EXPECT_TRUE(changes.empty()) << id;
      } else {
        ASSERT_EQ(changes.size(), 1u) << id;
        EXPECT_EQ(changes[0], (json{{"from", was}, {"to", expected}})) << id;
      }
    }
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM events WHERE execution_id = 'e1' AND session_id IS NOT NULL"),
              static_cast<std::int64_t>(k.after.size()));
    EXPECT_EQ(drain(rx).size(), k.after.size()) << "one notice per stored event";
    EXPECT_TRUE(woken(ticket));
    // The execution is the caller's business.
    EXPECT_EQ(status_of("executions", "e1"), "input-required");
  }
}

TEST_P(Cascade, ChangesNothingAndWakesNobodyWhenNothingIsLive) {
  struct Case {
    const char* root;
    bool include_root;
  };
  // A root of no session; an ended root whose subtree has nothing live; a
  // live root left out with no descendants.
  with_conn([](db::Conn& c) {
    insert_session(c, {.id = "F", .execution_id = "e1", .status = "failed"});
    insert_session(c, {.id = "F1", .execution_id = "e1", .parent_session_id = "F", .status = "canceled"});
  });
  for (const Case& k : {Case{"nope", true}, Case{"F", true}, Case{"Z", false}}) {
    SCOPED_TRACE(k.root);
    auto rx = events().subscribe();
    auto ticket = queue::wait_ticket(queue());
    auto ended = cascade(k.root, k.include_root, true);
    ASSERT_TRUE(ended.has_value()) << ended.error().debug();
    EXPECT_EQ(*ended, 0u);
    EXPECT_FALSE(woken(ticket));
    EXPECT_TRUE(drain(rx).empty());
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM events"), 0);
  EXPECT_EQ(status_of("sessions", "Z"), "working");
}

TEST_P(Cascade, SessionFailedConcurrentlyStaysFailedWithoutASecondEvent) {
  // B is failed by another actor after the subtree was read (while A is
  // being cancelled): the cancel must not overwrite it nor describe it.
  on_status_change_set("A", "B", "failed");

  auto ended = cascade("R", true, true);

  ASSERT_TRUE(ended.has_value()) << ended.error().debug();
  EXPECT_EQ(*ended, 3u);  // R, A, D
  EXPECT_EQ(status_of("sessions", "B"), "failed");
  EXPECT_TRUE(state_changes("e1", "B").empty());
  EXPECT_EQ(status_of("sessions", "D"), "canceled");
}

TEST_P(Cascade, ASessionThatMovedToAnotherLiveStatusIsStillEnded) {
  // B's turn starts after the subtree was read (while A is being cancelled):
  // it is ended from the status it has now, not left open under R.
  on_status_change_set("A", "B", "working");

  auto ended = cascade("R", true, true);

  ASSERT_TRUE(ended.has_value()) << ended.error().debug();
  EXPECT_EQ(*ended, 4u);  // R, A, B, D
  EXPECT_EQ(status_of("sessions", "B"), "canceled");
  const std::vector<json> changes = state_changes("e1", "B");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (json{{"from", "working"}, {"to", "canceled"}}));
}

TEST_P(Cascade, AChildStoredAfterTheSubtreeWasReadEndsToo) {
  // A delegation under A that committed while the cascade was on its way: the
  // child appears once A's change is made, after the subtree was read.
  child_appears_when_a_changes("A");

  auto ended = cascade("R", true, true);

  ASSERT_TRUE(ended.has_value()) << ended.error().debug();
  EXPECT_EQ(*ended, 5u);  // R, A, B, D and the late child
  EXPECT_EQ(status_of("sessions", "N"), "canceled");
  EXPECT_EQ(state_changes("e1", "N"), (std::vector<json>{{{"from", "submitted"}, {"to", "canceled"}}}));
}

TEST_P(Cascade, ALateChildOfALiveRootLeftOutStaysLive) {
  // With the root left out, a child the live root delegates meanwhile is new
  // work, not part of what was ended.
  child_appears_when_a_changes("R");

  auto ended = cascade("R", false, true);

  ASSERT_TRUE(ended.has_value()) << ended.error().debug();
  EXPECT_EQ(*ended, 3u);  // A, B, D
  EXPECT_EQ(status_of("sessions", "N"), "submitted");
  EXPECT_EQ(status_of("sessions", "R"), "input-required");
}

TEST_P(Cascade, FailureStopsTheWalkButKeepsAndAnnouncesWhatWasDone) {
  fail_event_inserts_for("B");
  auto rx = events().subscribe();
  auto ticket = queue::wait_ticket(queue());

  auto ended = cascade("R", true, true);

  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(ended.error().message().starts_with("insert event failed: ")) << ended.error().message();
  // R and A ended with their events before the failure; B's change was rolled
  // back with its event, so no stored change lacks its event; D was not reached.
  EXPECT_EQ(status_of("sessions", "R"), "canceled");
  EXPECT_EQ(status_of("sessions", "A"), "canceled");
  EXPECT_EQ(status_of("sessions", "B"), "input-required");
  EXPECT_EQ(status_of("sessions", "D"), "working");
  EXPECT_EQ(state_changes("e1", "A").size(), 1u);
  EXPECT_EQ(drain(rx).size(), 2u);
  EXPECT_TRUE(woken(ticket));
}

TEST_P(Cascade, ASessionThatMovedOnKeepsItsSubtree) {
  db::Session as_read;
  with_conn([&](db::Conn& c) {
    as_read = db::sessions::get_by_id(c, "R").value();
    // A message woke it after the caller read it.
    exec(c, "UPDATE sessions SET status = 'working' WHERE id = 'R'");
  });
  auto end_it = [&](const db::Session& s, bool cancel_idle) {
    return run(pool().run([&](db::Conn& c) -> Result<SessionEnd> {
      return end_session_and_subtree(c, events(), queue(), s, cancel_idle);
    }));
  };

  auto stale = end_it(as_read, false);

  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->moved_to, std::optional<std::string>("working"));
  EXPECT_EQ(stale->outcome.terminated, 0u);
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM events"), 0);
  EXPECT_EQ(status_of("sessions", "A"), "working");
  EXPECT_EQ(status_of("sessions", "B"), "input-required");

  as_read.status = "working";
  auto ticket = queue::wait_ticket(queue());
  auto fresh = end_it(as_read, true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->moved_to.has_value());
  EXPECT_EQ(fresh->outcome.terminated, 4u);  // R, A, B, D
  EXPECT_EQ(state_changes("e1", "R"), std::vector<json>{json({{"from", "working"}, {"to", "canceled"}})});
  EXPECT_TRUE(woken(ticket));
}

// A live session that the cascade cannot end is named in a warning with its
// ids; the rest of the subtree still ends.
TEST_P(Cascade, ASessionItCannotEndIsNamedInAWarning) {
  struct Case {
    const char* label;
    const char* when_id;  // the session whose update sets the stage
    const char* sqlite_body;
    const char* postgres_body;
    const char* message;
  };
  const Case cases[] = {
      // Every change of A is swallowed: it keeps its status through every try.
      {"A keeps its status", "A", "SELECT RAISE(IGNORE);", "RETURN NULL;",
       "terminate_subtree: session kept changing under the cascade, left live"},
      // A and B vanish once R has ended: A cannot be read again.
      {"A cannot be read again", "R", "DELETE FROM sessions WHERE id IN ('A', 'B');",
       "DELETE FROM sessions WHERE id IN ('A', 'B');",
       "terminate_subtree: session could not be read again, left live"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    with_conn([&](db::Conn& c) {
      const bool before = std::string_view(k.when_id) == "A";
      lwtest::rows::trigger(c, "stage", before ? "BEFORE UPDATE OF status" : "AFTER UPDATE OF status", "sessions",
                            fmt::format("NEW.id = '{}'", k.when_id),
                            c.backend() == db::DbBackend::Sqlite ? k.sqlite_body : k.postgres_body);
    });
    Result<std::uint64_t> ended = 0;
    const std::string out = lwtest::capture_stdout([&] { ended = cascade("R", true, true); });

    ASSERT_TRUE(ended.has_value()) << ended.error().debug();
    EXPECT_EQ(status_of("sessions", "D"), "canceled");
    std::vector<json> warnings;
    for (const std::string& line : lwtest::split_lines(out)) {
      auto parsed = lwtest::parse_log_line(line);
      if (parsed && (*parsed)["fields"]["message"] == k.message) warnings.push_back(*parsed);
    }
    ASSERT_FALSE(warnings.empty()) << out;
    EXPECT_EQ(warnings[0]["fields"]["session_id"], "A");
    for (const json& warning : warnings) {
      EXPECT_EQ(warning["level"], "WARN");
      EXPECT_EQ(warning["fields"]["execution_id"], "e1");
    }
  }
}

LW_INSTANTIATE_BACKENDS(Cascade);

}  // namespace
}  // namespace scheduler::services::cascade
