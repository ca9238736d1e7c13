/*
 * Tests that drivers::get_by_id reads both a seeded driver and a row inserted by raw SQL, reports
 * a deleted id as not found, and on a database failure keeps the database's own error text behind
 * its own prefix. Each test runs once per backend and uses the fixture's connection.
 */
#include "db/drivers.hpp"

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;

class DriversRepo : public lwtest::DbTest {};

TEST_P(DriversRepo, ReadsSeededAndNewDrivers) {
  auto seeded = drivers::get_by_id(conn(), kClaudeDriverId);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  EXPECT_EQ(seeded->name, "claude_sdk");
  EXPECT_EQ(seeded->platform, "claude_sdk");
  EXPECT_EQ(seeded->config, "{}");

  // The raw insert bypasses any repository writer, so the read path is checked against exactly
  // what was stored, including a non-empty config unlike the seeded row's "{}".
  exec(conn(), "INSERT INTO drivers (id, name, platform, config) VALUES (?, ?, ?, ?)",
       {"d1", "custom", "custom_sdk", R"({"bin":"x"})"});
  auto added = drivers::get_by_id(conn(), "d1");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->name, "custom");
  EXPECT_EQ(added->platform, "custom_sdk");
  EXPECT_EQ(added->config, R"({"bin":"x"})");
  // Both timestamps are filled by the database, so only their order can be checked, not their
  // values.
  EXPECT_LE(added->created_at, added->updated_at);
}

TEST_P(DriversRepo, DeletedDriverIsNotFound) {
  exec(conn(), "INSERT INTO drivers (id, name, platform) VALUES ('d1', 'custom', 'custom_sdk')");
  exec(conn(), "DELETE FROM drivers WHERE id = 'd1'");
  auto got = drivers::get_by_id(conn(), "d1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ApiError::not_found("driver not found: d1"));
}

TEST_P(DriversRepo, DatabaseFailureKeepsTheCauseWhole) {
  // Renaming the table makes the SELECT fail inside the database, so the message must still name
  // the table the driver looked for.
  exec(conn(), "ALTER TABLE drivers RENAME TO drivers_gone");
  auto got = drivers::get_by_id(conn(), kClaudeDriverId);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("fetch driver failed: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("drivers"), std::string::npos) << got.error().message();
}

LW_INSTANTIATE_BACKENDS(DriversRepo);

}  // namespace
}  // namespace scheduler::db
