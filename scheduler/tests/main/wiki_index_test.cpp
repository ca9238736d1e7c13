/*
 * Checks rebuild_wiki_index, which reads the projects that have live wiki pages and rebuilds their
 * entries in a WikiSearch index kept in a temporary directory. leave_index writes an index as an
 * earlier run would have left it, holding pages that exist only there. slugs_found then shows
 * which of those pages were replaced or emptied. The result counts projects and pages, and a
 * failure comes back as an ErrorChain whose message names the failed step.
 */
#include "main/wiki_index.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/temp_dir.hpp"
#include "search/index.hpp"
#include "search/wiki_search.hpp"

namespace scheduler::main {
namespace {

namespace fs = std::filesystem;
using lwtest::catalogue::insert_project;
using lwtest::catalogue::insert_wiki_page;
using lwtest::catalogue::soft_delete;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Builds a page that exists only in the index, never in the database. For example, slug "old-live"
// gives id "stale-old-live", and its body contains the word "body" that slugs_found searches for.
db::wiki::WikiPage stale_page(std::string project_id, std::string slug) {
  db::wiki::WikiPage page;
  page.id = "stale-" + slug;
  page.project_id = std::move(project_id);
  page.title = "Stale " + slug;
  page.body = "body of " + slug;
  // The slug is moved in last, because the lines above still read it.
  page.slug = std::move(slug);
  page.revision_number = 1;
  return page;
}

class WikiIndexRebuildTest : public lwtest::DbTest {
 protected:
  // The index sits in a subdirectory that nothing creates in advance, so the empty-database test
  // can see whether the rebuild made it.
  fs::path index_dir() const { return temp_.path() / "index"; }

  // An index left by an earlier run that still holds `slugs`.
  void leave_index(const std::string& project_id, const std::vector<std::string>& slugs) {
    // This separate WikiSearch writes the earlier index and is gone before the test opens its own
    // on the same directory.
    search::WikiSearch earlier(index_dir());
    std::vector<db::wiki::WikiPage> pages;
    for (const auto& slug : slugs) pages.push_back(stale_page(project_id, slug));
    // ASSERT in a void helper ends only the helper; the calling test goes on.
    ASSERT_TRUE(earlier.rebuild_project(project_id, pages).has_value());
  }

  std::vector<std::string> slugs_found(search::WikiSearch& search, const std::string& project_id) {
    auto hits = search.search(project_id, "body", 100);
    // The streamed message is built only when the expectation fails, so error() is read only when
    // there are no hits.
    EXPECT_TRUE(hits.has_value()) << hits.error().display();
    std::vector<std::string> slugs;
    if (hits) {
      for (const auto& hit : *hits) slugs.push_back(hit.slug);
    }
    return slugs;
  }

  lwtest::TempDir temp_;
};

TEST_P(WikiIndexRebuildTest, EmptyDatabaseTouchesNothing) {
  search::WikiSearch search(index_dir());
  auto done = rebuild_wiki_index(pool(), search);
  ASSERT_TRUE(done.has_value()) << done.error().render();
  EXPECT_EQ(done->projects, 0u);
  EXPECT_EQ(done->pages, 0u);
  // With no projects, the rebuild does not even create the index directory.
  EXPECT_FALSE(fs::exists(index_dir()));
}

TEST_P(WikiIndexRebuildTest, IndexesLivePagesAndEmptiesProjectsLeftWithout) {
  // Earlier runs left indexes: "live" with a page since deleted, "emptied"
  // whose pages were all deleted since, "gone" for a project no longer there.
  leave_index("live", {"old-live"});
  // "emptied" keeps its project row but has only deleted pages; "gone" has no project row at all.
  leave_index("emptied", {"old-emptied"});
  leave_index("gone", {"old-gone"});
  // Not an index of ours: no marker.
  fs::create_directories(index_dir() / "stray");
  std::ofstream(index_dir() / "stray" / "notes.txt") << "keep me";
  std::ofstream(index_dir() / "loose-file") << "keep me";

  auto& c = conn();
  insert_project(c, "live", "Live");
  insert_project(c, "other", "Other");
  insert_project(c, "emptied", "Emptied");
  insert_wiki_page(c, "w1", "live", "alpha");
  insert_wiki_page(c, "w2", "live", "beta");
  insert_wiki_page(c, "w3", "live", "deleted-later");
  insert_wiki_page(c, "w4", "other", "gamma");
  insert_wiki_page(c, "w5", "emptied", "delta");
  soft_delete(c, "wiki_pages", "w3");
  soft_delete(c, "wiki_pages", "w5");
  release_conn();

  search::WikiSearch search(index_dir());
  auto done = rebuild_wiki_index(pool(), search);
  ASSERT_TRUE(done.has_value()) << done.error().render();
  // Only "live" (alpha and beta) and "other" (gamma) are counted, giving 2 projects and 3 pages.
  // "emptied" has only deleted pages, yet its old entries still disappear.
  EXPECT_EQ(done->projects, 2u);
  EXPECT_EQ(done->pages, 3u);

  EXPECT_THAT(slugs_found(search, "live"), UnorderedElementsAre("alpha", "beta"));
  EXPECT_THAT(slugs_found(search, "other"), UnorderedElementsAre("gamma"));
  EXPECT_THAT(slugs_found(search, "emptied"), UnorderedElementsAre());
  EXPECT_THAT(slugs_found(search, "gone"), UnorderedElementsAre());

  // The rebuild must not take over "stray" by writing a marker file into it.
  EXPECT_FALSE(fs::exists(index_dir() / "stray" / search::kMetaFile));
  EXPECT_TRUE(fs::exists(index_dir() / "stray" / "notes.txt"));
  EXPECT_TRUE(fs::is_regular_file(index_dir() / "loose-file"));
}

TEST_P(WikiIndexRebuildTest, FailuresCarryTheContextOfTheirStep) {
  {
    SCOPED_TRACE("index directory unusable");
    insert_project(conn(), "p1", "P1");
    insert_wiki_page(conn(), "w1", "p1", "alpha");
    release_conn();
    // A regular file at the index path makes the index unusable. The error then carries one cause,
    // the search failure.
    std::ofstream(index_dir()) << "a file where the directory should be";
    search::WikiSearch search(index_dir());
    auto done = rebuild_wiki_index(pool(), search);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "Failed to rebuild wiki search index");
    ASSERT_EQ(done.error().causes().size(), 1u);
    EXPECT_THAT(done.error().causes()[0], StartsWith("search failed: "));
  }
  {
    SCOPED_TRACE("pages cannot be listed");
    // With the table renamed, the first query fails. The fresh index path keeps the file left by
    // the block above from failing the rebuild first.
    ASSERT_TRUE(conn().execute_raw("ALTER TABLE wiki_pages RENAME TO wiki_pages_gone").has_value());
    release_conn();
    search::WikiSearch search(temp_.path() / "other-index");
    auto done = rebuild_wiki_index(pool(), search);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "Failed to query projects with wiki pages");
    ASSERT_EQ(done.error().causes().size(), 1u);
    EXPECT_THAT(done.error().causes()[0], StartsWith("database error: query projects with wiki pages failed: "));
  }
}

LW_INSTANTIATE_BACKENDS(WikiIndexRebuildTest);

}  // namespace
}  // namespace scheduler::main
