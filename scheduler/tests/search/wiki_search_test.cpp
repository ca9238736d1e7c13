/*
 * Tests a per-project full-text index of wiki pages that WikiSearch keeps on disk. It covers
 * upserts ordered by revision, removals that race saves in flight, whole-project rebuilds, query
 * parsing and ranking, limits, recovery from damaged or missing files, lock contention, refusal of
 * unsafe project ids, and concurrent use. Each test gets a fresh temporary root and a WikiSearch
 * pointed at its "index" subdirectory, which is created only when a project is first touched. The
 * helpers wrap index_page and search so that an error fails the test. Tests that inspect the disk
 * expect each project directory to hold a meta.json marker and exactly one generation
 * subdirectory.
 */
#include "search/wiki_search.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/wiki.hpp"
#include "search/index.hpp"

namespace scheduler::search {
namespace {

namespace fs = std::filesystem;
using db::wiki::WikiPage;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Every helper defaults to this project id, and it also names the project's directory under the
// index directory, as project_dir shows.
constexpr std::string_view kProject = "6f1c2d9e-4b7a-4e0c-9a51-2f8e3c7d1b00";

// 2026-03-21T14:12:02Z
const support::UtcTime kUpdatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 21} + 14h + 12min + 2s;

// Derives the slug from the id, so "p1" gives "slug-p1" and tests can assert on slugs alone;
// revision, author and both timestamps get fixed defaults that single tests then override.
WikiPage page(std::string id, std::string title, std::string body) {
  WikiPage p;
  // Must run before the next line moves id away, or the slug would be built from a moved-from
  // string.
  p.slug = "slug-" + id;
  p.id = std::move(id);
  p.project_id = std::string(kProject);
  p.title = std::move(title);
  p.body = std::move(body);
  p.revision_number = 1;
  p.updated_by = "agent-1";
  p.created_at = kUpdatedAt;
  p.updated_at = kUpdatedAt;
  return p;
}

class WikiSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place through data(), so tmpl becomes the created path; a
    // null return fails SetUp before any handle is built.
    std::string tmpl = (fs::temp_directory_path() / "wiki-search-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Not created here: the first test checks that the index directory appears only once a project
    // is used.
    index_dir_ = root_ / "index";
    search_ = std::make_unique<WikiSearch>(index_dir_);
  }
  void TearDown() override {
    // The handle goes before the files, so its open index and locks are released before the
    // directory is removed.
    search_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // A second process's view of the same directory: the first handle (and the
  // index writer locks it holds) goes away first.
  void reopen_handle() {
    // Reset comes before make_unique; building the new handle while the old one still holds the
    // writer lock would fail, as IndexHeldByAnotherHandleIsReportedNotRecreated shows.
    search_.reset();
    search_ = std::make_unique<WikiSearch>(index_dir_);
  }

  void index(const WikiPage& p, std::string_view project = kProject) {
    auto r = search_->index_page(project, p);
    // ASSERT inside a void helper only returns from the helper, so the calling test keeps running
    // after a failed index.
    ASSERT_TRUE(r) << r.error().display();
  }

  std::vector<SearchHit> hits(std::string_view query, std::size_t limit = 100, std::string_view project = kProject) {
    auto r = search_->search(project, query, limit);
    // EXPECT rather than ASSERT because the helper returns a value; on error the failure is
    // recorded and an empty list comes back.
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<SearchHit>{};
  }

  std::vector<std::string> slugs(std::string_view query, std::string_view project = kProject) {
    std::vector<std::string> out;
    // A limit of 100 is above the page count of every test that uses slugs, so no hit is cut off.
    for (const auto& hit : hits(query, 100, project)) out.push_back(hit.slug);
    return out;
  }

  fs::path project_dir() const { return index_dir_ / std::string(kProject); }

  // The directory of the database generation the marker names.
  fs::path database_dir() const {
    // Collects the project directory's subdirectories; only the generation directory should be
    // one, since the marker is a regular file.
    std::vector<fs::path> generations;
    for (const auto& entry : fs::directory_iterator(project_dir())) {
      if (entry.is_directory()) generations.push_back(entry.path());
    }
    EXPECT_EQ(generations.size(), 1u);
    // When no generation exists, the project directory is returned so the caller still has a path
    // while the EXPECT above records the failure.
    return generations.empty() ? project_dir() : generations.front();
  }

  fs::path root_;
  fs::path index_dir_;
  std::unique_ptr<WikiSearch> search_;
};

TEST_F(WikiSearchTest, SearchInNewProjectCreatesEmptyIndexWithMarker) {
  // Nothing exists on disk before the first call for a project.
  EXPECT_FALSE(fs::exists(index_dir_));
  EXPECT_THAT(hits("anything"), ::testing::IsEmpty());
  // A search alone is enough to create the project's empty index and write its marker.
  EXPECT_TRUE(fs::is_regular_file(project_dir() / "meta.json"));
}

TEST_F(WikiSearchTest, HitCarriesStoredValues) {
  WikiPage authored = page("p1", "Deploy checklist", "steps for the release");
  authored.revision_number = 7;
  WikiPage anonymous = page("p2", "Anonymous notes", "written without author");
  anonymous.updated_by.reset();
  // Shows how updated_at is formatted: whole seconds print with no fraction, 123 ms prints three
  // digits (".123") and 123456 µs prints six (".123456"), always with a "+00:00" offset.
  anonymous.updated_at = kUpdatedAt + 123ms;
  WikiPage precise = page("p3", "Precise timing", "micro");
  precise.updated_at = kUpdatedAt + 123456us;
  index(authored);
  index(anonymous);
  index(precise);

  auto deploy = hits("deploy");
  ASSERT_EQ(deploy.size(), 1u);
  EXPECT_EQ(deploy[0].slug, "slug-p1");
  EXPECT_EQ(deploy[0].title, "Deploy checklist");
  EXPECT_EQ(deploy[0].revision_number, 7);
  EXPECT_EQ(deploy[0].updated_by, std::optional<std::string>("agent-1"));
  EXPECT_EQ(deploy[0].updated_at, "2026-03-21T14:12:02+00:00");
  // Only checks that the score is positive; its exact value depends on the ranking.
  EXPECT_GT(deploy[0].score, 0.0f);

  auto anon = hits("anonymous");
  ASSERT_EQ(anon.size(), 1u);
  EXPECT_EQ(anon[0].updated_by, std::nullopt);
  EXPECT_EQ(anon[0].updated_at, "2026-03-21T14:12:02.123+00:00");

  auto timing = hits("precise");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0].updated_at, "2026-03-21T14:12:02.123456+00:00");
}

TEST_F(WikiSearchTest, UpsertReplacesThePagesDocument) {
  index(page("p1", "Alpha plan", "first draft"));
  WikiPage second = page("p1", "Beta plan", "second draft");
  second.revision_number = 2;
  index(second);

  // No hit for the first title's word, so the second save replaced the document rather than adding
  // one next to it.
  EXPECT_THAT(hits("alpha"), ::testing::IsEmpty());
  // Both query words match the single remaining document, so one page id yields exactly one hit.
  auto plan = hits("plan draft");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].title, "Beta plan");
  EXPECT_EQ(plan[0].revision_number, 2);
}

// Two saves of one page may reach the index in either order.
TEST_F(WikiSearchTest, UpsertNeverGoesBackToAnOlderRevision) {
  WikiPage newer = page("p1", "Newer title", "text");
  newer.revision_number = 3;
  WikiPage older = page("p1", "Older title", "text");
  older.revision_number = 2;
  index(newer);
  // The lower revision arrives second and is dropped, leaving revision 3 in place.
  index(older);
  EXPECT_THAT(slugs("older"), ::testing::IsEmpty());
  auto found = hits("newer");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].revision_number, 3);

  // Only a later revision is kept: the same revision again still replaces.
  newer.title = "Newest title";
  // Still revision 3: an equal revision counts as not older, so the new title is stored.
  index(newer);
  EXPECT_THAT(slugs("newest"), ElementsAre("slug-p1"));
}

TEST_F(WikiSearchTest, RemovePageDeletesOnlyThatPage) {
  index(page("p1", "Shared word one", "common"));
  index(page("p2", "Shared word two", "common"));
  ASSERT_TRUE(search_->remove_page(kProject, "p1"));
  EXPECT_THAT(slugs("common"), ElementsAre("slug-p2"));
  // A page without a document is not an error.
  EXPECT_TRUE(search_->remove_page(kProject, "never-indexed"));
  EXPECT_THAT(slugs("common"), ElementsAre("slug-p2"));
}

// A save reads its page, then indexes it after its commit; a deletion that
// lands in between removes the page first. The late save must not bring the
// page back, however its revision compares, and only saves that started
// before the removal are held back.
TEST_F(WikiSearchTest, ASaveInFlightCannotBringBackARemovedPage) {
  WikiPage p1 = page("p1", "Ferry timetable", "harbour");
  WikiPage p2 = page("p2", "Ferry fares", "harbour");
  index(p1);
  index(p2);

  // save_started returns a SavesInFlight::Ticket that marks a save as running until the ticket is
  // destroyed; moving a ticket into an inner scope ends that save at the closing brace.
  auto early = search_->save_started();  // saves p1 at revision 2
  auto other = search_->save_started();  // saves p2
  ASSERT_TRUE(search_->remove_page(kProject, "p1"));
  auto late = search_->save_started();   // starts after the removal
  p1.revision_number = 2;
  p1.title = "Ferry timetable revised";
  // Revision 2 of p1 is refused because early, which started before the removal, is still open.
  index(p1);
  EXPECT_THAT(slugs("ferry"), ElementsAre("slug-p2"));
  {
    // Ends early only; other and late are still held.
    SavesInFlight::Ticket done = std::move(early);
  }
  p1.revision_number = 3;
  // Still refused although early has ended: other also started before p1's removal and is still
  // open, so the removal is still remembered.
  index(p1);  // a save still in flight from before the removal may follow
  EXPECT_THAT(slugs("ferry"), ElementsAre("slug-p2"));

  // Saves of other pages go on as usual.
  p2.revision_number = 2;
  p2.body = "harbour quay";
  index(p2);
  EXPECT_THAT(slugs("quay"), ElementsAre("slug-p2"));

  // Once every save that started before the removal has ended, the removal
  // is forgotten: nothing in flight can bring the page back any more.
  { SavesInFlight::Ticket done = std::move(other); }
  // With other ended, no save from before p1's removal is left open, so p1's removal is dropped.
  // p2's removal is recorded, and late, which started before it, is still open.
  ASSERT_TRUE(search_->remove_page(kProject, "p2"));  // forgets p1, remembers p2
  // Refused, because late predates p2's removal and is still open.
  index(p2);
  EXPECT_THAT(slugs("ferry"), ::testing::IsEmpty()) << "p2 was removed after the late save started";
  { SavesInFlight::Ticket done = std::move(late); }
  // Once late ends, nothing predates any remembered removal, so p1 at revision 3 is indexed again.
  index(p1);
  EXPECT_THAT(slugs("ferry"), ElementsAre("slug-p1"));
}

TEST_F(WikiSearchTest, RebuildHoldsExactlyTheGivenPages) {
  const std::vector<WikiPage> abc = {page("a", "Alpha", "common"), page("b", "Bravo", "common"),
                                     page("c", "Charlie", "common")};
  // rebuild_project sets the project's documents to exactly the given list; pages left out of a
  // later list disappear.
  ASSERT_TRUE(search_->rebuild_project(kProject, abc));
  EXPECT_THAT(slugs("common"), UnorderedElementsAre("slug-a", "slug-b", "slug-c"));

  const std::vector<WikiPage> ab = {abc[0], abc[1]};
  ASSERT_TRUE(search_->rebuild_project(kProject, ab));
  EXPECT_THAT(slugs("common"), UnorderedElementsAre("slug-a", "slug-b"));
  EXPECT_THAT(slugs("charlie"), ::testing::IsEmpty());

  // Start-up refills a project whose pages were all deleted with nothing; the
  // emptied index is what the next process finds on disk.
  ASSERT_TRUE(search_->rebuild_project(kProject, {}));
  EXPECT_THAT(slugs("common alpha bravo"), ::testing::IsEmpty());
  // Reopening shows that the emptied index was committed to disk, not only held in the old handle.
  reopen_handle();
  EXPECT_THAT(slugs("common alpha bravo"), ::testing::IsEmpty());
}

// A restart refills the index with the pages it mostly holds already: any
// difference, even one the stored values do not show, must still reach it.
TEST_F(WikiSearchTest, RebuildReplacesChangedPagesAndKeepsTheRest) {
  const WikiPage same = page("same", "Unchanged", "common steady");
  const WikiPage edited = page("edited", "Edited", "common before");
  const WikiPage reauthored = page("reauthored", "Reauthored", "common");
  index(same);
  index(edited);
  index(reauthored);

  WikiPage edited_body = edited;
  edited_body.body = "common after";  // same revision and time: only the body differs
  WikiPage new_author = reauthored;
  new_author.updated_by = "agent-2";
  const WikiPage added = page("added", "Added", "common");
  const std::vector<WikiPage> refill = {same, edited_body, new_author, added};
  // Every page in the list keeps its revision and time, so the rebuild must compare the body and
  // author themselves to see these changes.
  ASSERT_TRUE(search_->rebuild_project(kProject, refill));

  EXPECT_THAT(slugs("common"), UnorderedElementsAre("slug-same", "slug-edited", "slug-reauthored", "slug-added"));
  EXPECT_THAT(slugs("before"), ::testing::IsEmpty());
  EXPECT_THAT(slugs("after"), ElementsAre("slug-edited"));
  auto author = hits("reauthored");
  ASSERT_EQ(author.size(), 1u);
  EXPECT_EQ(author[0].updated_by, std::optional<std::string>("agent-2"));

  // The same list twice in a row changes nothing.
  ASSERT_TRUE(search_->rebuild_project(kProject, refill));
  // Four hits again, with no duplicate documents left by the second pass.
  EXPECT_EQ(slugs("common").size(), 4u);
}

// A refill that replaces most of the index is built aside and switched in:
// searches meanwhile see the old pages or all the new ones, never a part.
TEST_F(WikiSearchTest, LargeRefillIsSwitchedInWhole) {
  const std::vector<WikiPage> old_pages = {page("o1", "Old one", "common"), page("o2", "Old two", "common"),
                                           page("o3", "Old three", "common")};
  ASSERT_TRUE(search_->rebuild_project(kProject, old_pages));

  constexpr std::size_t kPages = 2600;  // more than one builder's share
  std::vector<WikiPage> fresh;
  for (std::size_t n = 0; n < kPages; ++n) {
    // Every page shares "common", so a reader's hit count tells which set it saw: 3 pages or 2600.
    fresh.push_back(page("n" + std::to_string(n), "Fresh " + std::to_string(n), "common words of page"));
  }
  // A single page with a distinct title and revision, checked after the switch to show that stored
  // values came through.
  fresh[1234].title = "Needle title";
  fresh[1234].revision_number = 9;

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // Two readers search in a loop while the rebuild runs; any count other than the old 3 or the
    // new 2600 is a torn view, and any error is a failure.
    readers.emplace_back([&] {
      while (!done.load()) {
        auto found = search_->search(kProject, "common", 10000);
        if (!found) {
          ++failures;
        } else if (found->size() != old_pages.size() && found->size() != kPages) {
          ++torn;
        }
      }
    });
  }
  auto rebuilt = search_->rebuild_project(kProject, fresh);
  // Readers stop only after the rebuild has returned, so every read overlapped the rebuild or came
  // after it.
  done = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failures.load(), 0);

  // The 10000 limit is above kPages, so all hits come back.
  EXPECT_EQ(hits("common", 10000).size(), kPages);
  auto needle = hits("needle");
  ASSERT_EQ(needle.size(), 1u);
  EXPECT_EQ(needle[0].slug, "slug-n1234");
  EXPECT_EQ(needle[0].revision_number, 9);
  EXPECT_THAT(slugs("old"), ::testing::IsEmpty());
  // Only the marker and the generation it names are left behind.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(project_dir())) entries.push_back(entry.path().filename().string());
  // The previous generation directory has been removed after the switch.
  EXPECT_THAT(entries, UnorderedElementsAre("meta.json", database_dir().filename().string()));

  // The switched-in index takes writes and outlives the handle.
  index(page("n1234", "Moved needle", "common"));
  EXPECT_THAT(slugs("needle"), ElementsAre("slug-n1234"));
  reopen_handle();
  EXPECT_EQ(hits("common", 10000).size(), kPages);
  // Rebuilding back down to three pages works on the switched-in generation after a reopen.
  ASSERT_TRUE(search_->rebuild_project(kProject, old_pages));
  EXPECT_EQ(hits("common", 10000).size(), old_pages.size());
}

TEST_F(WikiSearchTest, RebuildOfAProjectWithoutIndexCreatesIt) {
  // An empty rebuild on a project that has no index still creates the index and its marker.
  ASSERT_TRUE(search_->rebuild_project(kProject, {}));
  EXPECT_TRUE(fs::is_regular_file(project_dir() / "meta.json"));
  EXPECT_THAT(slugs("anything"), ::testing::IsEmpty());
}

TEST_F(WikiSearchTest, IndexSurvivesAReopen) {
  index(page("p1", "Persistent page", "kept on disk"));
  reopen_handle();
  EXPECT_THAT(slugs("persistent"), ElementsAre("slug-p1"));
}

TEST_F(WikiSearchTest, QueryMatching) {
  const std::string word39(39, 'q');
  const std::string word40(40, 'w');
  index(page("fruit", "Apple harvest", "orchard notes"));
  index(page("animal", "Zebra sightings", "savanna notes"));
  index(page("body-only", "Unrelated heading", "the mango is ripe"));
  index(page("long-words", "Words " + word39, "and " + word40));
  index(page("phrase", "Colours", "a red car and a blue bike"));

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // Any word is enough to match; "title:" and "body:" limit a word to one field, and a quoted
  // phrase needs its words next to each other in that order.
  const std::vector<Case> cases = {
      {"apple zebra", {"slug-fruit", "slug-animal"}},  // either word is enough
      {"APPLE", {"slug-fruit"}},                       // case does not matter
      {"harvest", {"slug-fruit"}},                     // title only
      {"mango", {"slug-body-only"}},                   // body only
      {word39, {"slug-long-words"}},
      {word40, {}},  // words of 40 bytes or more are not indexed
      {"title:zebra", {"slug-animal"}},
      {"title:mango", {}},
      {"body:mango", {"slug-body-only"}},
      {"\"red car\"", {"slug-phrase"}},
      {"\"red bike\"", {}},
      {"nothing-matches-this", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(slugs(c.query), UnorderedElementsAreArray(c.expected)) << "query: " << c.query;
  }
}

TEST_F(WikiSearchTest, UnreadableQueriesStillAnswer) {
  index(page("fruit", "Apple harvest", "orchard notes"));
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // Broken syntax still gives an answer rather than an error: lone or dangling operators, unclosed
  // brackets or quotes, an empty field prefix, a 300-byte word and an embedded NUL. Readable words
  // such as "apple" still match.
  const std::vector<Case> cases = {
      {"AND", {}},
      {"apple OR", {"slug-fruit"}},
      {"(apple", {"slug-fruit"}},
      {"\"apple", {"slug-fruit"}},
      {"-", {}},
      {"title:", {}},
      {"+", {}},
      {std::string(300, 'x'), {}},
      {std::string("apple\0zebra", 11), {"slug-fruit"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(slugs(c.query), UnorderedElementsAreArray(c.expected)) << "query: " << c.query;
  }
}

TEST_F(WikiSearchTest, TitleMatchesOutrankBodyMatches) {
  index(page("in-body", "Fruit notes", "about kiwi"));
  index(page("in-title", "Kiwi notes", "about fruit"));
  auto found = hits("kiwi");
  ASSERT_EQ(found.size(), 2u);
  // Both pages contain "kiwi" once; the page with it in the title ranks first with a strictly
  // higher score.
  EXPECT_EQ(found[0].slug, "slug-in-title");
  EXPECT_GT(found[0].score, found[1].score);
}

TEST_F(WikiSearchTest, LimitKeepsTheBestHits) {
  for (int n = 0; n < 5; ++n) {
    // More repetitions of the word, higher score.
    std::string body;
    // Page pN gets the word N+1 times, so p4 has five and p3 four, and these two should come first
    // under a limit of 2.
    for (int r = 0; r <= n; ++r) body += "lemon ";
    index(page("p" + std::to_string(n), "Page " + std::to_string(n), body + "filler text to keep lengths close"));
  }
  auto top = hits("lemon", 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_GE(top[0].score, top[1].score);
  EXPECT_THAT((std::vector<std::string>{top[0].slug, top[1].slug}), ElementsAre("slug-p4", "slug-p3"));
  // A limit of 0 returns nothing rather than being treated as no limit.
  EXPECT_THAT(hits("lemon", 0), ::testing::IsEmpty());
}

TEST_F(WikiSearchTest, CorruptIndexIsRecreatedEmpty) {
  struct Case {
    std::string name;
    std::string file;  // in the project's directory, or (engine files) its database's
    std::string content;
    bool engine_file = false;
  };
  const std::vector<Case> cases = {
      {"marker not json", "meta.json", "{not json"},
      {"marker empty", "meta.json", ""},
      {"marker of something else", "meta.json", R"({"engine": "other", "format": 1})"},
      {"marker of an older layout", "meta.json", R"({"engine": "xapian", "format": 1})"},
      {"engine file garbage", "iamglass", "garbage, not a glass version file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a stale page and reopens, so the files are on disk and the lock is
    // free before one file is overwritten.
    index(page("old", "Stale page", "stale"));
    reopen_handle();
    // The marker lives in the project directory; engine files live in the generation directory it
    // names.
    const fs::path dir = c.engine_file ? database_dir() : project_dir();
    { std::ofstream(dir / c.file, std::ios::trunc | std::ios::binary) << c.content; }

    EXPECT_THAT(slugs("stale"), ::testing::IsEmpty());
    index(page("new", "Fresh page", "fresh"));
    // Only the new page is found, so the damaged index was recreated empty instead of keeping the
    // stale page; the reopen shows the recreated index persisted.
    EXPECT_THAT(slugs("fresh stale"), ElementsAre("slug-new"));
    reopen_handle();
    EXPECT_THAT(slugs("fresh stale"), ElementsAre("slug-new"));
    // Empties the project so the next case starts clean.
    ASSERT_TRUE(search_->rebuild_project(kProject, {}));
  }
}

TEST_F(WikiSearchTest, MissingEngineFilesBehindAMarkerAreRecreated) {
  index(page("old", "Stale page", "stale"));
  reopen_handle();
  for (const auto& entry : fs::directory_iterator(project_dir())) {
    // Removes the generation directory and keeps only the marker, which now names files that are
    // gone.
    if (entry.path().filename() != "meta.json") fs::remove_all(entry.path());
  }
  EXPECT_THAT(slugs("stale"), ::testing::IsEmpty());
  index(page("new", "Fresh page", "fresh"));
  EXPECT_THAT(slugs("fresh"), ElementsAre("slug-new"));
}

TEST_F(WikiSearchTest, IndexHeldByAnotherHandleIsReportedNotRecreated) {
  index(page("p1", "Held page", "held"));
  // A second handle on the same directory while search_ still holds the writer lock: it reports
  // SearchFailed instead of wiping the index, and the first handle's data stays searchable.
  WikiSearch other(index_dir_);
  auto r = other.search(kProject, "held", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::SearchFailed);
  EXPECT_THAT(r.error().message(), StartsWith("Xapian error: DatabaseLockError"));
  EXPECT_THAT(slugs("held"), ElementsAre("slug-p1"));
}

TEST_F(WikiSearchTest, UnsafeProjectIdsAreRefusedBeforeTouchingTheDisk) {
  // Empty, dot segments, traversal, absolute, nested, backslash and embedded-NUL ids.
  const std::vector<std::string> ids = {
      "", ".", "..", "../escape", "a/../../escape", "/tmp/absolute", "nested/dir", "back\\slash",
      std::string("nul\0byte", 8),
  };
  const WikiPage p = page("p1", "Title", "body");
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    std::vector<ApiError> errors;
    if (auto r = search_->get_or_open_index(id); !r) errors.push_back(r.error());
    if (auto r = search_->search(id, "title", 10); !r) errors.push_back(r.error());
    if (auto r = search_->index_page(id, p); !r) errors.push_back(r.error());
    if (auto r = search_->remove_page(id, "p1"); !r) errors.push_back(r.error());
    if (auto r = search_->rebuild_project(id, {}); !r) errors.push_back(r.error());
    // All five entry points must refuse each id, with the identical error checked below.
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& e : errors) {
      EXPECT_EQ(e, ApiError::search_failed("Xapian error: project_id resolved outside index data directory"));
    }
  }
  EXPECT_FALSE(fs::exists(index_dir_));
  // Neither the index directory nor anything else was created under the temporary root.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(root_), fs::directory_iterator()), ::testing::IsEmpty());
}

TEST_F(WikiSearchTest, DirectoryFailuresAreIoErrors) {
  { std::ofstream(root_ / "not-a-dir") << "file"; }
  // The index path is a regular file, so creating the project directory beneath it fails with an
  // I/O error.
  WikiSearch blocked(root_ / "not-a-dir");
  auto r = blocked.search(kProject, "x", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::SearchFailed);
  EXPECT_THAT(r.error().message(), StartsWith("I/O error: "));
  // Nothing was kept: a later call tries again.
  EXPECT_FALSE(blocked.search(kProject, "x", 10));
}

TEST_F(WikiSearchTest, OpenIndexIsSharedAcrossCalls) {
  auto first = search_->get_or_open_index(kProject);
  auto second = search_->get_or_open_index(kProject);
  ASSERT_TRUE(first && second);
  // Both calls yield the same underlying pointer, so one index object is cached per project and
  // shared.
  EXPECT_EQ(first->get(), second->get());
}

// A read that races a commit can fail in any way; the search starts over on a
// fresh reader, and only a failure while commits are held off (the last run)
// is answered. Each case fails the first `failing` reads of stored values.
TEST_F(WikiSearchTest, AReadRacingACommitIsRunAgain) {
  index(page("p1", "Anvil", "hammer and tongs"));
  index(page("p2", "Bellows", "hammer"));
  struct Case {
    std::string name;
    std::function<void(std::string&)> fail;
    int failing;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"torn value", [](std::string& v) { v.resize(v.size() / 2); }, 1, true},
      {"document gone", [](std::string&) { throw Xapian::DocNotFoundError("Document 1 not found"); }, 2, true},
      {"length past a string's", [](std::string&) { throw std::length_error("basic_string::append"); }, 3, true},
      {"corrupt block", [](std::string&) { throw Xapian::DatabaseCorruptError("bad block"); }, 1, true},
      {"torn every time", [](std::string& v) { v.clear(); }, 100, false},
  };
  for (const Case& c : cases) {
    // Counts down per search, so only the first `failing` stored-value reads are altered and later
    // retries read cleanly.
    int left = c.failing;
    test_hooks::set_stored_read([&](std::string& v) {
      if (left > 0) {
        --left;
        c.fail(v);
      }
    });
    auto found = search_->search(kProject, "hammer", 10);
    // Clears the hook before the checks, so later reads in this test are unaltered.
    test_hooks::set_stored_read({});
    if (c.answered) {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().display();
      std::set<std::string> slugs;
      for (const auto& hit : *found) slugs.insert(hit.slug);
      EXPECT_EQ(slugs, (std::set<std::string>{"slug-p1", "slug-p2"})) << c.name;
    } else {
      ASSERT_FALSE(found.has_value()) << c.name;
      // "torn every time" fails all 100 reads, so every retry fails and the error from the final
      // run is returned.
      EXPECT_THAT(found.error().message(), ::testing::HasSubstr("stored values of document")) << c.name;
    }
  }
  // A plain search afterwards shows that the failed reads left the index intact.
  EXPECT_EQ(hits("tongs").size(), 1u);
}

TEST_F(WikiSearchTest, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 6;
  constexpr int kPagesPerWriter = 8;
  constexpr int kReaders = 3;
  // Neither project has been opened by this fixture yet, so the first index_page or search calls
  // race to open each one.
  const std::vector<std::string> projects = {std::string(kProject), "1a2b3c4d-0000-4000-8000-000000000001"};

  // Each writer decrements this when done; readers loop until it reaches zero, and do-while makes
  // each reader search at least once.
  std::atomic<int> writers_left{kWriters * static_cast<int>(projects.size())};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Every thread starts on projects nobody has opened yet.
  for (const auto& project : projects) {
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, project, w] {
        for (int n = 0; n < kPagesPerWriter; ++n) {
          const std::string id = "w" + std::to_string(w) + "-" + std::to_string(n);
          // Written twice: the second write must replace the first.
          for (const char* version : {"Draft ", "Final "}) {
            if (auto r = search_->index_page(project, page(id, version + id, "shared corpus")); !r) {
              ++failures;
              ADD_FAILURE() << r.error().display();
            }
          }
        }
        --writers_left;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, project] {
        do {
          auto found = search_->search(project, "shared corpus", 1000);
          if (!found) {
            ++failures;
            ADD_FAILURE() << found.error().display();
            continue;
          }
          std::set<std::string> unique;
          for (const auto& hit : *found) unique.insert(hit.slug);
          // Fewer unique slugs than hits means one page had two documents at the same moment.
          if (unique.size() != found->size()) {
            ++failures;
            ADD_FAILURE() << "a page was found twice";
          }
        } while (writers_left.load() > 0);
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  for (const auto& project : projects) {
    auto all = hits("shared corpus", 1000, project);
    // Six writers each write eight pages, so each project ends with 48 documents.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kPagesPerWriter));
    EXPECT_THAT(hits("draft", 1000, project), ::testing::IsEmpty());
    for (const auto& hit : all) EXPECT_THAT(hit.title, StartsWith("Final "));
  }
}

}  // namespace
}  // namespace scheduler::search
