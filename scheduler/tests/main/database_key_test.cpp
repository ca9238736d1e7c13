/*
 * Checks that database_key gives one key for every way of writing the fixture's URL, and a
 * different key for another database, on each backend the fixture runs on. other_spellings writes
 * the variants, and key_of opens a fresh pool on each to ask for its key.
 */
#include "main/database_key.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/db.hpp"

namespace scheduler::main {
namespace {

namespace fs = std::filesystem;

// `from` replaced by `to` once; the text unchanged when `from` is absent.
std::string respell(std::string url, const std::string& from, const std::string& to) {
  if (auto at = url.find(from); at != std::string::npos) url.replace(at, from.size(), to);
  return url;
}

class DatabaseKeyTest : public lwtest::DbTest {
 protected:
  bool migrate() const override { return false; }

  std::string key_of(const std::string& url) {
    auto pool = db::DbPool::connect(url);
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
    // A failed connect has already failed the expectation above. The empty key returned here then
    // also mismatches in the test.
    if (!pool) return {};
    return database_key(url, *pool);
  }

  // Other ways to write url() that name the same database.
  std::vector<std::string> other_spellings() const {
    if (backend() == db::DbBackend::Sqlite) {
      const fs::path file = url().substr(std::string("sqlite://").size());
      return {"sqlite:" + file.string(), "sqlite://" + (file.parent_path() / "." / file.filename()).string()};
    }
    // If url() lacks a pattern, respell leaves it unchanged. The test's ASSERT_NE then catches a
    // spelling equal to url().
    const std::string loopback = respell(url(), "@127.0.0.1:", "@localhost:");
    return {respell(url(), "postgres://", "postgresql://"), loopback, respell(loopback, "postgres://", "postgresql://")};
  }
};

TEST_P(DatabaseKeyTest, NamesTheDatabaseWhateverTheSpellingOfItsUrl) {
  release_conn();
  const std::string key = database_key(url(), pool());
  // The key must not be the raw URL, or different spellings could never share a key.
  EXPECT_NE(key, url());
  for (const std::string& spelling : other_spellings()) {
    SCOPED_TRACE(spelling);
    ASSERT_NE(spelling, url());
    EXPECT_EQ(key_of(spelling), key);
  }

  // A second scratch database on the same backend must get a different key.
  auto other = lwtest::ScratchDb::create(backend());
  ASSERT_TRUE(other);
  EXPECT_NE(key_of(other->url()), key);
}

LW_INSTANTIATE_BACKENDS(DatabaseKeyTest);

}  // namespace
}  // namespace scheduler::main
