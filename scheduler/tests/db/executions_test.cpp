/*
 * Tests the executions repository. get_by_id decodes a full row and a row left at its defaults,
 * and reports a missing id as not found. update_status_cas changes the status only when the
 * current one is among the expected statuses, and it reports Updated, Conflict or NotFound. The
 * CAS cases check how updated_at and completed_at change, and the refusal cases check that
 * validation happens before any statement and that database errors keep their text. A race over
 * one row checks that there is a single winner. Decoder tests on hand-built rows fix the order in
 * which timestamps are parsed and show that completed_at never fails a decode.
 */
#include "db/executions.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::run;
using lwtest::catalogue::make_row;
using lwtest::catalogue::null_cell;
using lwtest::catalogue::int_cell;
using lwtest::catalogue::text_cell;

class ExecutionsRepo : public lwtest::DbTest {};

TEST_P(ExecutionsRepo, GetByIdDecodesTheRow) {
  exec(conn(),
       "INSERT INTO executions (id, context_id, status, title, metadata, max_depth, max_width) "
       "VALUES (?, ?, ?, ?, ?, ?, ?)",
       {"e1", "ctx-1", "working", "Title", R"({"k":1})", 3, 7});
  // e2 gets only insert_execution's columns, so it shows the table defaults checked below.
  insert_execution(conn(), "e2");
  // The timestamps are forced to the fixed instant and to offsets from it, so the decoded values
  // can be compared exactly.
  set_ts(conn(), "executions", "e1", "created_at", kFixedTs);
  set_ts(conn(), "executions", "e1", "updated_at", fixed_plus(5));
  set_ts(conn(), "executions", "e1", "completed_at", fixed_plus(9));

  auto full = executions::get_by_id(conn(), "e1");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->id, "e1");
  EXPECT_EQ(full->context_id, "ctx-1");
  EXPECT_EQ(full->status, "working");
  EXPECT_EQ(full->title, "Title");
  EXPECT_EQ(full->metadata, R"({"k":1})");
  EXPECT_EQ(full->max_depth, 3);
  EXPECT_EQ(full->max_width, 7);
  EXPECT_EQ(full->created_at, fixed_instant());
  EXPECT_EQ(full->updated_at, fixed_instant() + std::chrono::seconds(5));
  EXPECT_EQ(full->completed_at, fixed_instant() + std::chrono::seconds(9));

  auto bare = executions::get_by_id(conn(), "e2");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->project_id, std::nullopt);
  EXPECT_EQ(bare->parent_execution_id, std::nullopt);
  EXPECT_EQ(bare->title, std::nullopt);
  EXPECT_EQ(bare->metadata, "{}");
  // An execution inserted without limits decodes as depth 2 and width 5, with metadata "{}".
  EXPECT_EQ(bare->max_depth, 2);
  EXPECT_EQ(bare->max_width, 5);
  EXPECT_EQ(bare->completed_at, std::nullopt);

  auto missing = executions::get_by_id(conn(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ApiError::not_found("execution not found: nope"));
}

TEST_P(ExecutionsRepo, StoredTimestampThatDoesNotParseIsADatabaseError) {
  if (backend() != DbBackend::Sqlite) GTEST_SKIP() << "only SQLite stores timestamps as free text";
  insert_execution(conn(), "e1");
  // Writing a word into created_at is possible only where the column holds free text; the decoder
  // must then refuse the row.
  exec(conn(), "UPDATE executions SET created_at = 'yesterday' WHERE id = 'e1'");
  auto got = executions::get_by_id(conn(), "e1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("parse created_at failed: ")) << got.error().message();
}

// What a CAS must leave behind, checked against the row read afterwards.
struct CasCase {
  const char* label;
  const char* status_before;
  bool completed_before;  // completed_at set to the fixed instant beforehand
  const char* id;
  const char* new_status;
  // The statuses the CAS accepts as current; the update applies only when the row's status is one
  // of them.
  std::vector<std::string_view> expected;
  CasOutcome outcome;
  const char* status_after;
  // Unchanged means completed_at still equals the fixed instant, Stamped means a fresh time after
  // it, and Empty means null.
  enum class Completed { Unchanged, Stamped, Empty } completed_after;
};

TEST_P(ExecutionsRepo, CompareAndSetOutcomes) {
  using C = CasCase::Completed;
  // completed_at is stamped whenever the target is completed, failed or canceled, even over the
  // same status, and is left alone for input-required or submitted, so a return to submitted keeps
  // the old time.
  const CasCase cases[] = {
      {"non-terminal target leaves completed_at empty", "working", false, "e1", "input-required", {"working"},
       CasOutcome::Updated, "input-required", C::Empty},
      {"terminal target stamps completed_at", "working", false, "e1", "completed", {"working", "input-required"},
       CasOutcome::Updated, "completed", C::Stamped},
      {"terminal over the same terminal stamps completed_at again", "failed", true, "e1", "failed", {"failed"},
       CasOutcome::Updated, "failed", C::Stamped},
      {"back to non-terminal keeps the old completed_at", "failed", true, "e1", "submitted", {"failed"},
       CasOutcome::Updated, "submitted", C::Unchanged},
      {"status outside the expected ones is a conflict", "completed", true, "e1", "canceled", {"working"},
       CasOutcome::Conflict, "completed", C::Unchanged},
      {"fourth of four expected statuses matches", "input-required", false, "e1", "canceled",
       {"submitted", "working", "failed", "input-required"}, CasOutcome::Updated, "canceled", C::Stamped},
      {"unknown id", "working", false, "e9", "completed", {"working"}, CasOutcome::NotFound, "working", C::Empty},
  };
  for (const CasCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Each case starts from a single fresh e1, so no status or timestamp leaks from earlier cases.
    exec(conn(), "DELETE FROM executions");
    insert_execution(conn(), "e1", tc.status_before);
    // updated_at is pinned to the fixed instant so that an applied CAS shows up as a later time
    // and a refused one as unchanged.
    set_ts(conn(), "executions", "e1", "updated_at", kFixedTs);
    set_ts(conn(), "executions", "e1", "completed_at",
           tc.completed_before ? std::optional<std::string_view>(kFixedTs) : std::nullopt);

    auto got = executions::update_status_cas(conn(), tc.id, tc.new_status, tc.expected);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, tc.outcome);

    // The unknown-id case still reads e1, to show that it was left untouched.
    auto row = executions::get_by_id(conn(), "e1");
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->status, tc.status_after);
    // Only an applied update moves updated_at; Conflict and NotFound leave it at the fixed
    // instant.
    if (tc.outcome == CasOutcome::Updated) {
      EXPECT_GT(row->updated_at, fixed_instant());
    } else {
      EXPECT_EQ(row->updated_at, fixed_instant());
    }
    switch (tc.completed_after) {
      case C::Empty: EXPECT_EQ(row->completed_at, std::nullopt); break;
      case C::Unchanged: EXPECT_EQ(row->completed_at, fixed_instant()); break;
      case C::Stamped:
        ASSERT_TRUE(row->completed_at.has_value());
        EXPECT_GT(*row->completed_at, fixed_instant());
        break;
    }
  }
}

TEST_P(ExecutionsRepo, CompareAndSetTwiceConflictsTheSecondTime) {
  insert_execution(conn(), "e1", "working");
  auto first = executions::update_status_cas(conn(), "e1", "completed", {"working", "input-required"});
  // The first call moved the status to "completed", which is not among the expected statuses, so
  // the identical second call is a conflict rather than a repeat success.
  auto second = executions::update_status_cas(conn(), "e1", "completed", {"working", "input-required"});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, CasOutcome::Updated);
  EXPECT_EQ(*second, CasOutcome::Conflict);
}

TEST_P(ExecutionsRepo, CompareAndSetRefusals) {
  insert_execution(conn(), "e1", "working");

  // Refused before any statement: also for an id that does not exist.
  for (const char* id : {"e1", "e9"}) {
    auto empty = executions::update_status_cas(conn(), id, "completed", std::span<const std::string_view>{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), ApiError::validation_failed("update_status_cas: expected_statuses must not be empty"));
  }

  // The check constraint's error travels whole behind the operation's words.
  const std::string raw = raw_error(conn(), "UPDATE executions SET status = 'paused' WHERE id = 'e1'", {});
  auto bad = executions::update_status_cas(conn(), "e1", "paused", {"working"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ApiError::database("CAS update execution status failed: " + raw));

  // The refused update must leave the row in "working".
  auto row = executions::get_by_id(conn(), "e1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "working");
}

// Callers that all saw "working" race to end the execution, each on its own
// connection: exactly one wins, the others see the winner's status and lose.
TEST_P(ExecutionsRepo, CompareAndSetRaceHasOneWinner) {
  insert_execution(conn(), "e1", "working");
  // Hands the fixture's connection back so that each racer, and the final read, can lease its own
  // from the pool.
  release_conn();

  constexpr int kRacers = 8;
  const char* targets[] = {"completed", "failed", "canceled", "input-required"};
  // Each racer writes only its own slot, and the slots are read after all threads have joined; an
  // empty slot would mean the thread never stored a result.
  std::vector<std::optional<Result<CasOutcome>>> outcomes(kRacers);
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        auto lease = pool().acquire();
        // A failed lease is stored as a database error, so the checks below report it instead of
        // finding an empty slot.
        if (!lease) {
          outcomes[i] = fail(ApiError::database(lease.error().message));
          return;
        }
        while (!go.load()) std::this_thread::yield();
        // targets[i % 4] gives each of four statuses to two racers; all expect "working", so once
        // one update applies, every later one finds a different status.
        outcomes[i] = executions::update_status_cas(**lease, "e1", targets[i % 4], {"working"});
      });
    }
    // Leaving this block destroys the jthreads, which joins them, so every outcome is written
    // before it is read.
    go = true;
  }

  int updated = 0;
  std::string winner;
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_TRUE(outcomes[i].has_value());
    ASSERT_TRUE(outcomes[i]->has_value()) << outcomes[i]->error().message();
    if (**outcomes[i] == CasOutcome::Updated) {
      ++updated;
      // The winner's target must match the status read back afterwards.
      winner = targets[i % 4];
    } else {
      EXPECT_EQ(**outcomes[i], CasOutcome::Conflict);
    }
  }
  EXPECT_EQ(updated, 1);
  auto lease = pool().acquire();
  ASSERT_TRUE(lease.has_value());
  auto row = executions::get_by_id(**lease, "e1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, winner);
}

// Builds a decodable executions row in which only the three timestamps vary, so the decoder tests
// isolate timestamp parsing.
Row execution_row(std::string created_at, std::string updated_at, Row::Cell completed_at) {
  return make_row({{"id", text_cell("e1")},
                   {"project_id", null_cell()},
                   {"parent_execution_id", null_cell()},
                   {"context_id", text_cell("ctx")},
                   {"status", text_cell("working")},
                   {"title", null_cell()},
                   {"metadata", text_cell("{}")},
                   {"max_depth", int_cell(2)},
                   {"max_width", int_cell(5)},
                   {"created_at", text_cell(std::move(created_at))},
                   {"updated_at", text_cell(std::move(updated_at))},
                   {"completed_at", std::move(completed_at)}});
}

TEST(ExecutionDecoder, TimestampsDecodeInOrderAndOptionalOnesNeverFail) {
  const std::string good = "2025-03-01T08:05:09Z";

  // With both timestamps bad the error names created_at, which shows that created_at is parsed
  // before updated_at.
  auto both_bad = executions::execution_from_row(execution_row("bad", "worse", null_cell()));
  ASSERT_FALSE(both_bad.has_value());
  EXPECT_EQ(both_bad.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(both_bad.error().message().starts_with("parse created_at failed: ")) << both_bad.error().message();

  auto updated_bad = executions::execution_from_row(execution_row(good, "worse", null_cell()));
  ASSERT_FALSE(updated_bad.has_value());
  EXPECT_TRUE(updated_bad.error().message().starts_with("parse updated_at failed: "));

  // An unparsable completed_at becomes nullopt instead of an error, and the rest still decodes;
  // the good string equals the fixture's fixed instant.
  auto completed_bad = executions::execution_from_row(execution_row(good, good, text_cell("not a time")));
  ASSERT_TRUE(completed_bad.has_value()) << completed_bad.error().message();
  EXPECT_EQ(completed_bad->completed_at, std::nullopt);
  EXPECT_EQ(completed_bad->created_at, lwtest::catalogue::fixed_instant());
}

LW_INSTANTIATE_BACKENDS(ExecutionsRepo);

}  // namespace
}  // namespace scheduler::db
