/*
 * Tests the events repository. insert_event returns an id that grows with each insert.
 * insert_event_dedup stores one row per session and sequence number, and for a repeat it returns
 * an empty inner optional. list_since returns an execution's events with ids above a given
 * position, in id order. The fixture seeds an agent, two executions and two sessions of e1 so that
 * the foreign keys hold. Failures must carry the database's message behind an operation prefix,
 * and event_from_row is checked on a hand-built row.
 */
#include "db/events.hpp"

#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::run;
using lwtest::catalogue::int_cell;
using lwtest::catalogue::make_row;
using lwtest::catalogue::null_cell;
using lwtest::catalogue::text_cell;

class EventsRepo : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    // Setup may have skipped this backend or failed already; seeding after that would use a
    // missing connection or hide the first failure.
    if (HasFatalFailure() || IsSkipped()) return;
    insert_agent(conn());
    insert_execution(conn(), "e1");
    insert_execution(conn(), "e2");
    insert_session(conn(), {.id = "s1", .execution_id = "e1"});
    insert_session(conn(), {.id = "s2", .execution_id = "e1"});
  }

  // Returns -1 when the query or its n column fails, so a following count comparison fails rather
  // than passing by chance; the EXPECT records why.
  std::int64_t count_events() {
    auto row = conn().fetch_one("SELECT COUNT(*) as n FROM events");
    EXPECT_TRUE(row.has_value());
    return row ? row->i64("n").value_or(-1) : -1;
  }
};

TEST_P(EventsRepo, InsertAndListSince) {
  auto first = events::insert_event(conn(), "e1", std::nullopt, "state_change", R"({"from":"a","to":"b"})");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = events::insert_event(conn(), "e1", "s1", "message", R"({"text":"hi"})");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Ids grow in insertion order, which is what lets list_since treat an id as a resume position.
  EXPECT_GT(*second, *first);
  ASSERT_TRUE(events::insert_event(conn(), "e2", std::nullopt, "platform", "{}").has_value());
  // The result holds an optional id: present only when this session and sequence pair was new and
  // the row was stored.
  auto third = events::insert_event_dedup(conn(), "e1", "s1", "message", R"({"n":4})", 4);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  ASSERT_TRUE(third->has_value());

  // Position 0 lists all of e1's events; the e2 event must not appear, giving 3 rows rather than
  // 4.
  auto all = events::list_since(conn(), "e1", 0);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  const Event& execution_level = (*all)[0];
  EXPECT_EQ(execution_level.id, *first);
  EXPECT_EQ(execution_level.execution_id, "e1");
  EXPECT_EQ(execution_level.session_id, std::nullopt);
  EXPECT_EQ(execution_level.event_type, "state_change");
  EXPECT_EQ(execution_level.payload, R"({"from":"a","to":"b"})");
  EXPECT_EQ(execution_level.msg_seq, std::nullopt);
  // created_at is set by the database at insert time, so it must be later than the fixture's fixed
  // instant.
  EXPECT_GT(execution_level.created_at, fixed_instant());
  EXPECT_EQ((*all)[1].id, *second);
  EXPECT_EQ((*all)[1].session_id, "s1");
  EXPECT_EQ((*all)[2].id, **third);
  EXPECT_EQ((*all)[2].msg_seq, 4);

  // The position is exclusive: passing first's own id drops it and leaves second and third.
  auto after_first = events::list_since(conn(), "e1", *first);
  ASSERT_TRUE(after_first.has_value());
  ASSERT_EQ(after_first->size(), 2u);
  EXPECT_EQ((*after_first)[0].id, *second);

  // An id beyond the column's 32-bit range on PostgreSQL (a client's
  // resume position can be anything) finds nothing rather than failing.
  for (auto [execution, after] : {std::pair{"e1", **third}, std::pair{"e9", std::int64_t{0}},
                                  std::pair{"e1", std::int64_t{1} << 32}}) {
    // After the last id, for an unknown execution, and after 1 << 32 = 4294967296, each case must
    // return an empty list without error.
    auto none = events::list_since(conn(), execution, after);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_TRUE(none->empty()) << execution;
  }
}

TEST_P(EventsRepo, DedupStoresEachSessionSequenceOnce) {
  struct Case {
    const char* label;
    const char* session;
    std::int64_t seq;
    bool stored;
  };
  // All cases share one table and run in order, so each outcome depends on the earlier ones: the
  // second repeats the first's (s1, 4), while the fourth reuses 4 under s2.
  const Case cases[] = {
      {"first of its pair", "s1", 4, true},
      {"same pair again", "s1", 4, false},
      {"next sequence number", "s1", 5, true},
      {"same number in another session", "s2", 4, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto got = events::insert_event_dedup(conn(), "e1", tc.session, "message", tc.label, tc.seq);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->has_value(), tc.stored);
  }
  // Events without a sequence number never collide with anything.
  ASSERT_TRUE(events::insert_event(conn(), "e1", "s1", "message", "{}").has_value());
  ASSERT_TRUE(events::insert_event(conn(), "e1", "s1", "message", "{}").has_value());
  // Three stored dedup rows plus two unsequenced inserts make 5; the refused repeat added nothing.
  EXPECT_EQ(count_events(), 5);

  // The first payload of a pair is the one kept.
  auto all = events::list_since(conn(), "e1", 0);
  ASSERT_TRUE(all.has_value());
  // The lowest id belongs to the first insert; the repeat's payload was discarded, not written
  // over the stored one.
  EXPECT_EQ((*all)[0].payload, "first of its pair");
}

TEST_P(EventsRepo, RefusedInsertsQuoteTheDatabaseWhole) {
  const char* insert = "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES (?, ?, ?, ?)";
  // raw_error runs each statement directly to capture the backend's exact error text, so the
  // expectations below need no backend-specific wording.
  const std::string missing_execution = raw_error(conn(), insert, {"e9", std::nullopt, "message", "{}"});
  const std::string bad_type = raw_error(conn(), insert, {"e1", "s1", "gossip", "{}"});

  auto no_execution = events::insert_event(conn(), "e9", std::nullopt, "message", "{}");
  ASSERT_FALSE(no_execution.has_value());
  EXPECT_EQ(no_execution.error(), ApiError::database("insert event failed: " + missing_execution));

  auto unknown_type = events::insert_event(conn(), "e1", "s1", "gossip", "{}");
  ASSERT_FALSE(unknown_type.has_value());
  EXPECT_EQ(unknown_type.error(), ApiError::database("insert event failed: " + bad_type));

  // Session s9 does not exist, so the dedup insert fails on its foreign key instead of being
  // treated as a duplicate.
  auto no_session = events::insert_event_dedup(conn(), "e1", "s9", "message", "{}", 1);
  ASSERT_FALSE(no_session.has_value());
  EXPECT_TRUE(no_session.error().message().starts_with("insert event dedup failed: "));
  // None of the three refused inserts left a row behind.
  EXPECT_EQ(count_events(), 0);
}

TEST(EventDecoder, ABadCreatedAtFailsTheRow) {
  // Month 13, day 45 and hour 99 are all out of range, so decoding must fail rather than roll the
  // date over.
  auto row = make_row({{"id", int_cell(7)},
                       {"execution_id", text_cell("e1")},
                       {"session_id", null_cell()},
                       {"event_type", text_cell("message")},
                       {"payload", text_cell("{}")},
                       {"msg_seq", null_cell()},
                       {"created_at", text_cell("2025-13-45T99:00:00Z")}});
  auto got = events::event_from_row(row);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("parse created_at failed: ")) << got.error().message();
}

LW_INSTANTIATE_BACKENDS(EventsRepo);

}  // namespace
}  // namespace scheduler::db
