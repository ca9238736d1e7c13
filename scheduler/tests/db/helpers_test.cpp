/*
 * Unit-tests the row-reading helpers on hand-built rows: reading booleans, mapping fetch errors to
 * API errors, and parsing timestamps strictly or optionally. A parameterised fixture then writes
 * timestamps into a real table on each backend and reads them back through the pool's ts_expr. It
 * also checks that a bound made by timestamp_param selects rows by time.
 */
#include "db/helpers.hpp"

#include <gtest/gtest.h>

#include "kit/db.hpp"

namespace scheduler::db::helpers {
namespace {

using namespace std::chrono;

// Builds a Row whose column names are held in a shared pointer to a const vector. Each cell is
// read back under the name at the same position, which every test below relies on.
Row row_of(std::vector<std::string> names, std::vector<Row::Cell> cells) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(cells));
}

// A cell is {type, integer, text}. Text cells leave the integer at 0, booleans are stored as
// integer 1 or 0, and a value-initialised cell is the null one.
Row::Cell text_cell(std::string text) { return {Row::Type::Text, 0, std::move(text)}; }
Row::Cell int_cell(std::int64_t v) { return {Row::Type::Integer, v, {}}; }
Row::Cell bool_cell(bool v) { return {Row::Type::Bool, v ? 1 : 0, {}}; }
Row::Cell null_cell() { return {}; }

// get_bool is true for a bool true or a non-zero integer, so 2 counts as true. It is false for
// zero, null, text (even text reading "true") and a column the row does not have.
TEST(Helpers, GetBoolReadsBooleansAndIntegers) {
  Row row = row_of({"zero", "one", "two", "t", "f", "null", "text"},
                   {int_cell(0), int_cell(1), int_cell(2), bool_cell(true), bool_cell(false), null_cell(),
                    text_cell("true")});
  const std::pair<std::string_view, bool> cases[] = {
      {"zero", false}, {"one", true}, {"two", true}, {"t", true},
      {"f", false},    {"null", false}, {"text", false}, {"missing", false},
  };
  for (const auto& [column, expected] : cases) EXPECT_EQ(get_bool(row, column), expected) << column;
}

// Only RowNotFound becomes not_found, worded "<entity> not found: <id>". Database and PoolTimeout
// both become a database error "fetch <entity> failed: <cause>" that keeps the cause text
// unchanged and drops the id.
TEST(Helpers, MapFetchErrorTellsMissingFromFailed) {
  EXPECT_EQ(map_fetch_error("agent", "a1", DbError{DbError::Kind::RowNotFound, "no rows returned"}),
            ApiError::not_found("agent not found: a1"));
  EXPECT_EQ(map_fetch_error("session", "s1", DbError{DbError::Kind::Database, "disk I/O error"}),
            ApiError::database("fetch session failed: disk I/O error"));
  EXPECT_EQ(map_fetch_error("session", "s1", DbError{DbError::Kind::PoolTimeout, "pool timed out"}),
            ApiError::database("fetch session failed: pool timed out"));
}

// parse_timestamp accepts RFC 3339 text with Z or a numeric offset: 10:05:09+02:00 minus two hours
// is 08:05:09Z, the same instant. Bad text and null are database errors naming the column.
// parse_optional_timestamp turns bad text, null and a missing column into nullopt.
TEST(Helpers, ParsesTimestampsOrSaysWhy) {
  Row row = row_of({"created_at", "offset", "updated_at", "completed_at"},
                   {text_cell("2025-03-01T08:05:09Z"), text_cell("2025-03-01T10:05:09+02:00"),
                    text_cell("not a date"), null_cell()});
  const auto expected = sys_days(2025y / 3 / 1) + 8h + 5min + 9s;
  EXPECT_EQ(parse_timestamp(row, "created_at"), expected);
  EXPECT_EQ(parse_timestamp(row, "offset"), expected);
  EXPECT_EQ(parse_timestamp(row, "updated_at"),
            std::unexpected(ApiError::database("parse updated_at failed: input contains invalid characters")));
  auto null = parse_timestamp(row, "completed_at");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().kind(), ApiError::Kind::Database);
  // Only the prefix is pinned for null, since the rest of the message comes from the parser.
  EXPECT_TRUE(null.error().message().starts_with("parse completed_at failed: ")) << null.error().message();

  EXPECT_EQ(parse_optional_timestamp(row, "created_at"), expected);
  EXPECT_EQ(parse_optional_timestamp(row, "updated_at"), std::nullopt);
  EXPECT_EQ(parse_optional_timestamp(row, "completed_at"), std::nullopt);
  EXPECT_EQ(parse_optional_timestamp(row, "missing"), std::nullopt);
}

// The database is left unmigrated, so the test can create its own table t.
class StoredTimestamps : public lwtest::DbTest {
 protected:
  bool migrate() const override { return false; }
};

// A value stored the way CURRENT_TIMESTAMP stores it comes back through
// ts_expr as RFC 3339 text that reads as the same instant, on both backends;
// a cut-off bound in the backend's form compares with it.
TEST_P(StoredTimestamps, RoundTripThroughTsExpr) {
  // PostgreSQL gets a TIMESTAMPTZ literal with +00. SQLite gets the same wall time with no offset,
  // in the form CURRENT_TIMESTAMP writes there.
  const bool pg = backend() == DbBackend::Postgres;
  ASSERT_TRUE(conn().execute_raw(pg ? "CREATE TABLE t (id INTEGER, created_at TIMESTAMPTZ, completed_at TIMESTAMPTZ)"
                                    : "CREATE TABLE t (id INTEGER, created_at TIMESTAMP, completed_at TIMESTAMP)"));
  ASSERT_TRUE(conn().execute("INSERT INTO t (id, created_at, completed_at) VALUES (1, ?, NULL)",
                             {pg ? "2025-03-01 08:05:09+00" : "2025-03-01 08:05:09"}));
  ASSERT_TRUE(conn().execute("INSERT INTO t (id, created_at, completed_at) VALUES (2, CURRENT_TIMESTAMP, NULL)"));

  // Each column is wrapped by ts_expr under its own alias, so the helpers read it by name whatever
  // the backend's storage form.
  const std::string select = "SELECT id, " + pool().ts_expr(TimestampColumn::CreatedAt) + " AS created_at, " +
                             pool().ts_expr(TimestampColumn::CompletedAt) + " AS completed_at FROM t WHERE id = ?";
  auto row = conn().fetch_one(select, {1});
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_EQ(row->text("created_at"), "2025-03-01T08:05:09Z");
  const auto stored = sys_days(2025y / 3 / 1) + 8h + 5min + 9s;
  EXPECT_EQ(parse_timestamp(*row, "created_at"), stored);
  EXPECT_TRUE(row->is_null("completed_at"));
  EXPECT_EQ(parse_optional_timestamp(*row, "completed_at"), std::nullopt);

  // CURRENT_TIMESTAMP is UTC: now lies within a few seconds of it.
  auto now_row = conn().fetch_one(select, {2});
  ASSERT_TRUE(now_row.has_value());
  auto written = parse_timestamp(*now_row, "created_at");
  ASSERT_TRUE(written.has_value());
  // A minute of slack covers clock and scheduling delay. A CURRENT_TIMESTAMP in local time would
  // miss by the zone offset.
  EXPECT_LT(abs(support::now_utc() - *written), minutes(1));

  // The placeholder is the backend's form for a timestamp parameter, filled with the text that
  // timestamp_param makes.
  const std::string older = "SELECT id FROM t WHERE created_at < " +
                            std::string(pool().timestamp_placeholder()) + " ORDER BY id";
  // The cut-off is 1.25 s after row 1's stored value. So row 1 is older and row 2, written just
  // now, is not; the sub-second part also exercises the bound's format.
  const support::UtcTime cut_off = stored + 1s + 250ms;
  std::string bound = pool().timestamp_param(cut_off);
  auto rows = conn().fetch_all(older, {bound});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].i64("id"), 1);
}

LW_INSTANTIATE_BACKENDS(StoredTimestamps);

}  // namespace
}  // namespace scheduler::db::helpers
