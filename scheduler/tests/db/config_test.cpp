/*
 * Tests config::get on each backend, and config::config_from_row on hand-built rows. The
 * repository test relies on the migrations having stored max_depth as "2". It then adds its own
 * entry with fixed timestamps and checks that lookups match the name exactly. The decoder test
 * checks which timestamp column an error names, and that created_at is checked first.
 */
#include "db/config.hpp"

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;

class ConfigRepo : public lwtest::DbTest {};

TEST_P(ConfigRepo, ReadsEntriesByExactName) {
  auto depth = config::get(conn(), "max_depth");
  ASSERT_TRUE(depth.has_value()) << depth.error().message();
  EXPECT_EQ(depth->name, "max_depth");
  EXPECT_EQ(depth->value, "2");

  // The timestamps are spliced in as literals, while name and value stay bound parameters, so the
  // multi-line value reaches the table unchanged.
  exec(conn(), fmt::format("INSERT INTO config (name, value, created_at, updated_at) VALUES (?, ?, {0}, {0})",
                           ts_literal(backend(), kFixedTs)),
       {"greeting", "line one\nline two"});
  auto greeting = config::get(conn(), "greeting");
  ASSERT_TRUE(greeting.has_value()) << greeting.error().message();
  EXPECT_EQ(greeting->value, "line one\nline two");
  EXPECT_EQ(greeting->created_at, fixed_instant());
  EXPECT_EQ(greeting->updated_at, fixed_instant());

  // "MAX_DEPTH" differs from the stored name only in case, so getting not-found here shows the
  // lookup is case-sensitive on each backend.
  for (const char* name : {"never_stored", "MAX_DEPTH"}) {
    auto missing = config::get(conn(), name);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error(), ApiError::not_found(fmt::format("config not found: {}", name)));
  }
}

TEST_P(ConfigRepo, DatabaseFailureKeepsTheCauseWhole) {
  // After the rename, the query fails in the database instead of finding no row, so the result
  // must be a Database error, not not_found.
  exec(conn(), "ALTER TABLE config RENAME TO config_gone");
  auto got = config::get(conn(), "max_depth");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("fetch config failed: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("config"), std::string::npos) << got.error().message();
}

LW_INSTANTIATE_BACKENDS(ConfigRepo);

// When both timestamps are bad, the error names created_at, which shows it is parsed before
// updated_at; the prefixes say "timestamp", unlike the agent decoder's.
TEST(ConfigDecoder, TimestampErrorsUseTheirOwnWordsCreatedAtFirst) {
  struct Case {
    const char* created_at;
    const char* updated_at;
    const char* expected_prefix;  // nullptr: decodes
  };
  // The first case pairs a Z time with 10:05:09+02:00, which is the same instant, so the offset
  // must be applied, not dropped. A bare date counts as a parse failure.
  const Case cases[] = {
      {"2025-03-01T08:05:09Z", "2025-03-01T10:05:09+02:00", nullptr},
      {"not a date", "2025-03-01T08:05:09Z", "parse created_at timestamp failed: "},
      {"2025-03-01T08:05:09Z", "2025-03-01", "parse updated_at timestamp failed: "},
      {"bad", "also bad", "parse created_at timestamp failed: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.created_at) + " / " + tc.updated_at);
    auto got = config::config_from_row(make_row({{"name", text_cell("k")},
                                                 {"value", text_cell("v")},
                                                 {"created_at", text_cell(tc.created_at)},
                                                 {"updated_at", text_cell(tc.updated_at)}}));
    if (tc.expected_prefix == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->created_at, fixed_instant());
      EXPECT_EQ(got->updated_at, fixed_instant());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
      EXPECT_TRUE(got.error().message().starts_with(tc.expected_prefix)) << got.error().message();
      // The message must be longer than the prefix, so the parser's own reason follows it.
      EXPECT_GT(got.error().message().size(), std::string_view(tc.expected_prefix).size());
    }
  }
}

}  // namespace
}  // namespace scheduler::db
