/*
 * Tests projects::get_by_id on each backend, and the row decoder on its own. A live project
 * decodes every column, with both timestamps pinned to a fixed instant. A soft-deleted project and
 * an unknown id yield the same not_found error. A query failure becomes a Database error that
 * quotes the backend's cause. A malformed updated_at makes the decoder fail.
 */
#include "db/projects.hpp"

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;

class ProjectsRepo : public lwtest::DbTest {};

TEST_P(ProjectsRepo, GetByIdReadsLiveProjects) {
  insert_project(conn(), "p1", "alpha", "/srv/alpha");
  // Both timestamps are overwritten with the fixed literal in the backend's own form, so they can
  // be compared exactly with fixed_instant().
  exec(conn(), fmt::format("UPDATE projects SET created_at = {0}, updated_at = {0} WHERE id = 'p1'",
                           ts_literal(backend(), kFixedTs)));

  auto got = projects::get_by_id(conn(), "p1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->id, "p1");
  EXPECT_EQ(got->name, "alpha");
  EXPECT_EQ(got->path, "/srv/alpha");
  // settings was not passed to insert_project, yet it comes back as this exact JSON text,
  // undecoded.
  EXPECT_EQ(got->settings, "{\"k\":1}");
  EXPECT_EQ(got->created_at, fixed_instant());
  EXPECT_EQ(got->updated_at, fixed_instant());
}

TEST_P(ProjectsRepo, MissingAndSoftDeletedReadAlike) {
  insert_project(conn(), "p1", "alpha");
  soft_delete(conn(), "projects", "p1");
  for (const char* id : {"p1", "nope"}) {
    auto got = projects::get_by_id(conn(), id);
    ASSERT_FALSE(got.has_value()) << id;
    // The message names the id asked for. A soft-deleted p1 and a never-existing "nope" give
    // identical errors, so callers cannot tell them apart.
    EXPECT_EQ(got.error(), ApiError::not_found(fmt::format("project not found: {}", id)));
  }
}

TEST_P(ProjectsRepo, DatabaseFailureKeepsTheCauseWhole) {
  exec(conn(), "ALTER TABLE projects RENAME TO projects_gone");
  auto got = projects::get_by_id(conn(), "p1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("fetch project failed: ")) << got.error().message();
  // The table name appears in the message, which shows that the backend's text follows the prefix
  // unshortened.
  EXPECT_NE(got.error().message().find("projects"), std::string::npos) << got.error().message();
}

LW_INSTANTIATE_BACKENDS(ProjectsRepo);

TEST(ProjectDecoder, BadUpdatedAtIsADatabaseError) {
  // Only updated_at is invalid, since month 13 does not exist. The error prefix therefore shows
  // which column failed, without any database.
  auto got = projects::project_from_row(make_row({{"id", text_cell("p1")},
                                                  {"name", text_cell("n")},
                                                  {"path", text_cell("/x")},
                                                  {"settings", text_cell("{}")},
                                                  {"created_at", text_cell("2025-03-01T08:05:09Z")},
                                                  {"updated_at", text_cell("2025-13-01T08:05:09Z")}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(got.error().message().starts_with("parse updated_at failed: ")) << got.error().message();
}

}  // namespace
}  // namespace scheduler::db
