/*
 * Tests the wiki repository functions against a real database, and the wiki row readers against
 * rows built by hand. The WikiRepo fixture seeds projects p1 and p2; each test then inserts pages
 * through the catalogue fixtures and calls wiki::get_page, set_page_tags, list_page_tags,
 * list_project_ids_with_pages or list_pages_for_indexing. Most set_page_tags calls run inside a
 * Transaction: the set_tags helper commits only on success, and the failure tests let the
 * transaction go out of scope uncommitted. The readers are checked twice: once on rows from
 * selects shaped like the API's own statements, and once on hand-made rows no select could
 * produce.
 */
#include "db/wiki.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "db/pool.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::catalogue;

// Every test starts with two projects, so a page can be looked up in the wrong project and the tag
// tables can be shared across projects.
class WikiRepo : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    // When the base setup skipped this backend or failed fatally, no rows are seeded and the test
    // body is left to gtest's skip or failure handling.
    if (IsSkipped() || HasFatalFailure()) return;
    insert_project(conn(), "p1", "one");
    insert_project(conn(), "p2", "two");
  }

  // Backend-specific SQL text for a timestamp column. It is spliced by fmt::format into the
  // hand-written selects of ReadersDecodeTheApiStatements, so their created_at and updated_at
  // columns come out as the API statements give them.
  std::string ts(TimestampColumn col) { return pool::ts_expr(backend(), col); }

  // Returns the names as a set, so link order does not matter to the caller. On error it records a
  // non-fatal failure and returns an empty set, so the caller's comparison fails as well.
  std::set<std::string> tags_of(std::string_view page_id) {
    auto got = wiki::list_page_tags(conn(), page_id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? std::set<std::string>(got->begin(), got->end()) : std::set<std::string>{};
  }

  // The query must alias its one value as n. A missing row or a non-integer n yields -1, which no
  // COUNT can equal, so a bad query shows up as a mismatch.
  std::int64_t count(std::string_view sql) {
    auto row = conn().fetch_one(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->i64("n").value_or(-1) : -1;
  }

  // Runs set_page_tags in a transaction of its own, committed on success.
  Result<void> set_tags(std::string_view page_id, std::vector<std::string> tags) {
    auto tx = Transaction::begin(conn());
    EXPECT_TRUE(tx.has_value());
    // If begin fails, its message is rewrapped as a database ApiError, so the caller gets a failed
    // Result instead of using an empty tx.
    if (!tx) return fail(ApiError::database(tx.error().message));
    auto done = wiki::set_page_tags(conn(), page_id, tags);
    // Only a successful replacement is committed. On failure tx leaves scope uncommitted, which
    // FailedReplacementLeavesEarlierLinksAfterRollback relies on to discard partial work.
    if (done) {
      auto committed = tx->commit();
      EXPECT_TRUE(committed.has_value());
    }
    return done;
  }
};

// Checks every field of a found page. It also checks the defaults of a page inserted with only a
// slug: both authors null and revision 1. Finally it checks that the slug must match exactly
// within the given project.
TEST_P(WikiRepo, GetPageFindsTheLivePageByExactSlug) {
  insert_wiki_page(conn(), "w1", "p1", "intro", "Intro", "alice");
  insert_wiki_page(conn(), "w2", "p1", "anon");
  // Pins both timestamps to kFixedTs and the revision to 3, so the read-back can be compared with
  // fixed_instant(). The value 3 also differs from the 1 the anon page keeps.
  exec(conn(), fmt::format("UPDATE wiki_pages SET created_at = {0}, updated_at = {0}, revision_number = 3 "
                           "WHERE id = 'w1'",
                           ts_literal(backend(), kFixedTs)));

  auto page = wiki::get_page(conn(), "p1", "intro");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->id, "w1");
  EXPECT_EQ(page->project_id, "p1");
  EXPECT_EQ(page->slug, "intro");
  EXPECT_EQ(page->title, "Intro");
  // insert_wiki_page gives each page the body "body of " followed by its slug; the later checks on
  // "body of b" and "body of later" rely on the same rule.
  EXPECT_EQ(page->body, "body of intro");
  EXPECT_EQ(page->revision_number, 3);
  EXPECT_EQ(page->created_by, "alice");
  EXPECT_EQ(page->updated_by, "alice");
  EXPECT_EQ(page->created_at, fixed_instant());
  EXPECT_EQ(page->updated_at, fixed_instant());

  auto anon = wiki::get_page(conn(), "p1", "anon");
  ASSERT_TRUE(anon.has_value()) << anon.error().message();
  EXPECT_EQ(anon->created_by, std::nullopt);
  EXPECT_EQ(anon->updated_by, std::nullopt);
  EXPECT_EQ(anon->revision_number, 1);

  // Each miss differs in one way. "Intro" differs only in case, " intro" has a leading space,
  // p2/intro is the right slug in the other project, and "nothing" exists nowhere. Each must give
  // not_found quoting the slug as it was asked.
  const std::pair<const char*, const char*> misses[] = {{"p1", "Intro"}, {"p1", " intro"}, {"p2", "intro"},
                                                        {"p1", "nothing"}};
  for (auto [project_id, slug] : misses) {
    auto miss = wiki::get_page(conn(), project_id, slug);
    ASSERT_FALSE(miss.has_value()) << project_id << "/" << slug;
    EXPECT_EQ(miss.error(), ApiError::not_found(fmt::format("wiki page not found: {}", slug)));
  }
}

// A soft-deleted row is invisible to get_page. Inserting w2 with the same project and slug must
// succeed, and the lookup then returns w2, not w1.
TEST_P(WikiRepo, SoftDeletedPageIsNotFoundUntilTheSlugIsReused) {
  insert_wiki_page(conn(), "w1", "p1", "intro", "Old");
  soft_delete(conn(), "wiki_pages", "w1");
  auto gone = wiki::get_page(conn(), "p1", "intro");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ApiError::not_found("wiki page not found: intro"));

  insert_wiki_page(conn(), "w2", "p1", "intro", "New");
  auto page = wiki::get_page(conn(), "p1", "intro");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->id, "w2");
  EXPECT_EQ(page->title, "New");
}

// Before each case the page is linked to "previous", so each check also shows that the old links
// are replaced rather than merged.
TEST_P(WikiRepo, SetPageTagsNormalisesNames) {
  insert_wiki_page(conn(), "w1", "p1", "intro");
  struct Case {
    const char* label;
    std::vector<std::string> given;
    std::set<std::string> linked;
  };
  // Worked example for the first case. "  rust\t" trims to "rust" and the second "rust" is an
  // exact repeat. "" and "   " are dropped, while "RUST" stays distinct, giving {rust, RUST}. In
  // the fourth case the precomposed and combining forms of é are different bytes, so both are
  // kept.
  const Case cases[] = {
      {"trim, drop empties and exact repeats, keep case",
       {"  rust\t", "rust", "", "   ", "RUST"},
       {"rust", "RUST"}},
      {"Unicode white space is trimmed", {"\u00a0go\u3000", "\u2003go", "g\u00a0o"}, {"go", "g\u00a0o"}},
      {"empty list removes every link", {}, {}},
      {"names are kept byte for byte", {"caf\u00e9", "cafe\u0301"}, {"caf\u00e9", "cafe\u0301"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    ASSERT_TRUE(set_tags("w1", {"previous"}));
    auto done = set_tags("w1", tc.given);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(tags_of("w1"), tc.linked);
  }
}

// Tag names live once in wiki_tags and pages point at them through wiki_page_tags. Repeating w1's
// list and giving w2 "shared" must leave 2 tag rows, 2 distinct linked tag ids, and 3 links:
// w1-shared, w1-solo and w2-shared.
TEST_P(WikiRepo, TagRowsAreSharedAndNeverDuplicated) {
  insert_wiki_page(conn(), "w1", "p1", "intro");
  insert_wiki_page(conn(), "w2", "p2", "other");
  ASSERT_TRUE(set_tags("w1", {"shared", "solo"}));
  ASSERT_TRUE(set_tags("w1", {"shared", "solo"}));
  ASSERT_TRUE(set_tags("w2", {"shared"}));
  EXPECT_EQ(count("SELECT COUNT(*) as n FROM wiki_tags"), 2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT tag_id) as n FROM wiki_page_tags"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) as n FROM wiki_page_tags"), 3);

  // An unused tag keeps its row.
  ASSERT_TRUE(set_tags("w1", {}));
  // Clearing w1's links deletes no tag rows: "solo" stays with no links, and w2's link to "shared"
  // is untouched.
  EXPECT_EQ(count("SELECT COUNT(*) as n FROM wiki_tags"), 2);
  EXPECT_EQ(tags_of("w2"), (std::set<std::string>{"shared"}));
}

TEST_P(WikiRepo, ListPageTagsIsOrderedByName) {
  insert_wiki_page(conn(), "w1", "p1", "intro");
  // The names go in unsorted, so the exact vector below shows that list_page_tags sorts by name.
  ASSERT_TRUE(set_tags("w1", {"zeta", "alpha", "mid"}));
  auto got = wiki::list_page_tags(conn(), "w1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  // The page's own state is not looked at.
  soft_delete(conn(), "wiki_pages", "w1");
  // Tags stay listed after the page is soft-deleted. An unknown page id gives an empty list rather
  // than an error, since tags_of would flag an error.
  EXPECT_EQ(tags_of("w1"), (std::set<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_TRUE(tags_of("no-such-page").empty());
}

// A trigger refuses any tag named "boom", so set_page_tags fails partway through the list.
// "fresh", listed before it, must not survive once the transaction is dropped.
TEST_P(WikiRepo, FailedReplacementLeavesEarlierLinksAfterRollback) {
  insert_wiki_page(conn(), "w1", "p1", "intro");
  ASSERT_TRUE(set_tags("w1", {"keep-a", "keep-b"}));
  // SQLite takes the trigger body inline with RAISE(ABORT). On the other backend the trigger must
  // call a plpgsql function that raises.
  if (backend() == DbBackend::Sqlite) {
    ASSERT_TRUE(conn().execute_raw("CREATE TRIGGER refuse_boom BEFORE INSERT ON wiki_tags WHEN NEW.name = 'boom' "
                                   "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;"));
  } else {
    ASSERT_TRUE(conn().execute_raw(
        "CREATE FUNCTION refuse_boom() RETURNS trigger AS $$ BEGIN IF NEW.name = 'boom' THEN "
        "RAISE EXCEPTION 'boom refused'; END IF; RETURN NEW; END; $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON wiki_tags FOR EACH ROW EXECUTE FUNCTION refuse_boom();"));
  }
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value());
    std::vector<std::string> tags{"fresh", "boom", "later"};
    auto done = wiki::set_page_tags(conn(), "w1", tags);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), ApiError::Kind::Database);
    // The error keeps both the operation's prefix and the database's own text from the trigger.
    EXPECT_TRUE(done.error().message().starts_with("insert wiki tag failed: ")) << done.error().message();
    EXPECT_NE(done.error().message().find("boom refused"), std::string::npos) << done.error().message();
  }  // rolled back, not committed
  // After the uncommitted transaction is gone, the earlier links keep-a and keep-b are back, and
  // no "fresh" row exists.
  EXPECT_EQ(tags_of("w1"), (std::set<std::string>{"keep-a", "keep-b"}));
  EXPECT_EQ(count("SELECT COUNT(*) as n FROM wiki_tags WHERE name = 'fresh'"), 0);
}

// No page row exists, so the failure is reported at the link step ("add wiki page tag failed"),
// with the database's foreign-key error as the cause. The transaction is never committed.
TEST_P(WikiRepo, LinkingAMissingPageFailsWithTheForeignKeyMessage) {
  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx.has_value());
  std::vector<std::string> tags{"x"};
  auto done = wiki::set_page_tags(conn(), "no-such-page", tags);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(done.error().message().starts_with("add wiki page tag failed: ")) << done.error().message();
}

// With no pages, the project list is empty and not an error. Afterwards p3's only page is deleted,
// so p3 must drop out of the project list and give an empty page list. The deleted w4 must be
// absent from p1's list.
TEST_P(WikiRepo, IndexListingsSeeLivePagesOnly) {
  auto none = wiki::list_project_ids_with_pages(conn());
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  insert_project(conn(), "p3", "three");
  insert_wiki_page(conn(), "w1", "p1", "a");
  insert_wiki_page(conn(), "w2", "p1", "b", "B", "bob");
  insert_wiki_page(conn(), "w3", "p2", "c");
  insert_wiki_page(conn(), "w4", "p1", "gone");
  insert_wiki_page(conn(), "w5", "p3", "gone");
  soft_delete(conn(), "wiki_pages", "w4");
  soft_delete(conn(), "wiki_pages", "w5");

  auto ids = wiki::list_project_ids_with_pages(conn());
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // The listing's order is not part of what is checked, so it is sorted before comparing.
  std::ranges::sort(*ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"p1", "p2"}));

  auto pages = wiki::list_pages_for_indexing(conn(), "p1");
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  // Sorting by id puts w1 before w2, so the slugs read "a" then "b".
  std::ranges::sort(*pages, {}, &WikiPage::id);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].slug, "a");
  EXPECT_EQ((*pages)[1].slug, "b");
  EXPECT_EQ((*pages)[1].body, "body of b");
  EXPECT_EQ((*pages)[1].created_by, "bob");

  auto empty = wiki::list_pages_for_indexing(conn(), "p3");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

// Renaming the two tables away makes every statement fail. Each error must begin with its
// operation's prefix and carry more text after it, the database's cause. For set_page_tags the
// failure comes at its delete step.
TEST_P(WikiRepo, FailuresKeepTheCauseWhole) {
  exec(conn(), "ALTER TABLE wiki_pages RENAME TO wiki_pages_gone");
  exec(conn(), "ALTER TABLE wiki_page_tags RENAME TO wiki_page_tags_gone");
  std::vector<std::string> tags{"x"};
  // Turns a result into its error text, or into a marker that matches no prefix if the call
  // unexpectedly succeeded.
  auto message = [](const auto& result) {
    return result.has_value() ? std::string("<succeeded>") : result.error().message();
  };
  const std::pair<std::string, std::string> cases[] = {
      {"get wiki page failed: ", message(wiki::get_page(conn(), "p1", "a"))},
      {"list wiki page tags failed: ", message(wiki::list_page_tags(conn(), "w1"))},
      {"delete wiki page tags failed: ", message(wiki::set_page_tags(conn(), "w1", tags))},
      {"query projects with wiki pages failed: ", message(wiki::list_project_ids_with_pages(conn()))},
      {"list wiki pages for indexing failed: ", message(wiki::list_pages_for_indexing(conn(), "p1"))},
  };
  for (const auto& [prefix, text] : cases) {
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_GT(text.size(), prefix.size()) << text;
  }
}

// The wiki API decodes the rows of its own statements with the readers; these
// are those statements, so the readers are checked against real rows.
TEST_P(WikiRepo, ReadersDecodeTheApiStatements) {
  // Builds the data for every reader. w1 is at revision 2 with two revision rows; the second has a
  // null summary and a null author. bob has one subscription by slug and one by tag. w1 is tagged
  // rust and go, and w2 is tagged rust.
  insert_wiki_page(conn(), "w1", "p1", "intro", "Intro v2", "alice");
  insert_wiki_page(conn(), "w2", "p1", "later", "Later");
  exec(conn(), "UPDATE wiki_pages SET revision_number = 2 WHERE id = 'w1'");
  exec(conn(),
       "INSERT INTO wiki_page_revisions (id, page_id, revision_number, title, body, summary, created_by) "
       "VALUES (?, ?, ?, ?, ?, ?, ?)",
       {"r1", "w1", 1, "Intro v1", "old body", "first", "alice"});
  exec(conn(),
       "INSERT INTO wiki_page_revisions (id, page_id, revision_number, title, body, summary, created_by) "
       "VALUES (?, ?, ?, ?, ?, ?, ?)",
       {"r2", "w1", 2, "Intro v2", "body of intro", nullptr, nullptr});
  exec(conn(), "INSERT INTO wiki_subscriptions (id, project_id, subscriber, page_slug) VALUES ('s1', 'p1', 'bob', 'intro')");
  exec(conn(), "INSERT INTO wiki_subscriptions (id, project_id, subscriber, tag_name) VALUES ('s2', 'p1', 'bob', 'rust')");
  ASSERT_TRUE(set_tags("w1", {"rust", "go"}));
  ASSERT_TRUE(set_tags("w2", {"rust"}));

  const std::string created = ts(TimestampColumn::CreatedAt);
  const std::string updated = ts(TimestampColumn::UpdatedAt);

  // Each block below runs a select shaped like one of the API's own and feeds its rows to the
  // matching reader.
  auto revision_rows = conn().fetch_all(
      fmt::format("SELECT id, page_id, revision_number, title, body, summary, created_by, {} as created_at "
                  "FROM wiki_page_revisions WHERE page_id = ? AND revision_number = ?",
                  created),
      {"w1", 1});
  ASSERT_TRUE(revision_rows.has_value() && revision_rows->size() == 1u);
  auto revision = wiki::revision_from_row(revision_rows->front());
  ASSERT_TRUE(revision.has_value()) << revision.error().message();
  EXPECT_EQ(revision->id, "r1");
  EXPECT_EQ(revision->page_id, "w1");
  EXPECT_EQ(revision->revision_number, 1);
  EXPECT_EQ(revision->title, "Intro v1");
  EXPECT_EQ(revision->body, "old body");
  EXPECT_EQ(revision->summary, "first");
  EXPECT_EQ(revision->created_by, "alice");

  auto summary_rows = conn().fetch_all(
      fmt::format("SELECT revision_number, title, summary, created_by, {} as created_at FROM wiki_page_revisions "
                  "WHERE page_id = ? ORDER BY revision_number DESC",
                  created),
      {"w1"});
  ASSERT_TRUE(summary_rows.has_value());
  std::vector<std::int64_t> numbers;
  for (const Row& row : *summary_rows) {
    auto s = wiki::revision_summary_from_row(row);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    numbers.push_back(s->revision_number);
    if (s->revision_number == 2) {
      EXPECT_EQ(s->summary, std::nullopt);
      EXPECT_EQ(s->created_by, std::nullopt);
    }
  }
  // DESC order yields revision 2 first, then 1.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{2, 1}));

  auto page_rows = conn().fetch_all(
      fmt::format("SELECT slug, title, revision_number, updated_by, {} as updated_at FROM wiki_pages "
                  "WHERE project_id = ? AND deleted_at IS NULL ORDER BY updated_at DESC",
                  updated),
      {"p1"});
  ASSERT_TRUE(page_rows.has_value() && page_rows->size() == 2u);
  for (const Row& row : *page_rows) {
    auto s = wiki::page_summary_from_row(row);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Only intro was inserted with an author, so only its summary has updated_by "alice".
    EXPECT_EQ(s->updated_by, s->slug == "intro" ? std::optional<std::string>("alice") : std::nullopt);
  }

  // The revision's own created_at: taken inside a subquery so the timestamp
  // expression names one column.
  auto change_rows = conn().fetch_all(
      fmt::format("SELECT slug, title, revision_number, summary, created_by, {} as created_at FROM ("
                  "SELECT p.slug, r.title, r.revision_number, r.summary, r.created_by, r.created_at "
                  "FROM wiki_page_revisions r JOIN wiki_pages p ON p.id = r.page_id "
                  "WHERE p.project_id = ? AND p.deleted_at IS NULL) changes ORDER BY revision_number",
                  created),
      {"p1"});
  ASSERT_TRUE(change_rows.has_value() && change_rows->size() == 2u);
  auto change = wiki::change_from_row(change_rows->front());
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_EQ(change->slug, "intro");
  EXPECT_EQ(change->title, "Intro v1");
  EXPECT_EQ(change->summary, "first");

  auto sub_rows = conn().fetch_all(
      fmt::format("SELECT id, project_id, subscriber, page_slug, tag_name, {} as created_at FROM wiki_subscriptions "
                  "WHERE project_id = ? AND subscriber = ? ORDER BY created_at",
                  created),
      {"p1", "bob"});
  ASSERT_TRUE(sub_rows.has_value() && sub_rows->size() == 2u);
  for (const Row& row : *sub_rows) {
    auto s = wiki::subscription_from_row(row);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->subscriber, "bob");
    // Each subscription names exactly one of a page slug or a tag: s1 the slug "intro", s2 the tag
    // "rust".
    EXPECT_NE(s->page_slug.has_value(), s->tag_name.has_value());
    EXPECT_EQ(s->id == "s1" ? s->page_slug : s->tag_name, s->id == "s1" ? "intro" : "rust");
  }

  auto tag_rows = conn().fetch_all(
      "SELECT t.name, COUNT(pt.page_id) as page_count FROM wiki_tags t JOIN wiki_page_tags pt ON pt.tag_id = t.id "
      "JOIN wiki_pages p ON p.id = pt.page_id WHERE p.project_id = ? AND p.deleted_at IS NULL "
      "GROUP BY t.id, t.name ORDER BY t.name",
      {"p1"});
  ASSERT_TRUE(tag_rows.has_value());
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const Row& row : *tag_rows) {
    auto t = wiki::tag_count_from_row(row);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    counts.emplace_back(t->name, t->page_count);
  }
  // rust is linked from w1 and w2, giving 2, and go from w1 only, giving 1. The rows are ordered
  // by name, so go comes first.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::int64_t>>{{"go", 1}, {"rust", 2}}));

  auto pair_rows = conn().fetch_all(
      "SELECT p.slug, t.name as tag_name FROM wiki_page_tags pt JOIN wiki_pages p ON p.id = pt.page_id "
      "JOIN wiki_tags t ON t.id = pt.tag_id WHERE p.project_id = ? AND p.deleted_at IS NULL ORDER BY p.slug, t.name",
      {"p1"});
  ASSERT_TRUE(pair_rows.has_value() && pair_rows->size() == 3u);
  // The pairs are intro/go, intro/rust and later/rust; ordering by slug and then tag name puts
  // intro/go first.
  auto first_pair = wiki::page_tag_from_row(pair_rows->front());
  ASSERT_TRUE(first_pair.has_value()) << first_pair.error().message();
  EXPECT_EQ(first_pair->slug, "intro");
  EXPECT_EQ(first_pair->tag_name, "go");

  auto export_rows = conn().fetch_all(
      "SELECT slug, title, body FROM wiki_pages WHERE project_id = ? AND deleted_at IS NULL ORDER BY slug", {"p1"});
  ASSERT_TRUE(export_rows.has_value() && export_rows->size() == 2u);
  // Ordered by slug, the last export row is "later".
  auto exported = wiki::export_row_from_row(export_rows->back());
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(exported->slug, "later");
  EXPECT_EQ(exported->title, "Later");
  EXPECT_EQ(exported->body, "body of later");

  auto id_row = conn().fetch_one(
      "SELECT id FROM wiki_pages WHERE project_id = ? AND slug = ? AND deleted_at IS NULL", {"p1", "later"});
  ASSERT_TRUE(id_row.has_value());
  EXPECT_EQ(wiki::id_from_row(*id_row), "w2");
}

LW_INSTANTIATE_BACKENDS(WikiRepo);

// Rows a real select cannot produce: readers report them, never crash and
// never hand back a partial record.
TEST(WikiReaders, RejectBadColumnsWithDatabaseErrors) {
  // Builds a full page row in which only revision_number and created_at vary, so each case below
  // changes one column.
  auto page_row = [](Row::Cell revision, Row::Cell created_at) {
    return make_row({{"id", text_cell("w1")},
                     {"project_id", text_cell("p1")},
                     {"slug", text_cell("s")},
                     {"title", text_cell("t")},
                     {"body", text_cell("b")},
                     {"revision_number", std::move(revision)},
                     {"created_by", null_cell()},
                     {"updated_by", null_cell()},
                     {"created_at", std::move(created_at)},
                     {"updated_at", text_cell("2025-03-01T08:05:09Z")}});
  };
  auto ok = wiki::page_from_row(page_row(int_cell(4), text_cell("2025-03-01T08:05:09Z")));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->revision_number, 4);

  // A timestamp not in the accepted form fails with a database error whose message names the
  // column.
  auto bad_ts = wiki::page_from_row(page_row(int_cell(4), text_cell("2025-03-01 08:05:09 UTC?")));
  ASSERT_FALSE(bad_ts.has_value());
  EXPECT_EQ(bad_ts.error().kind(), ApiError::Kind::Database);
  EXPECT_TRUE(bad_ts.error().message().starts_with("parse created_at failed: ")) << bad_ts.error().message();

  // A text value and a null in revision_number are both rejected, not read as zero.
  for (Row::Cell revision : {text_cell("four"), null_cell()}) {
    auto bad = wiki::page_from_row(page_row(std::move(revision), text_cell("2025-03-01T08:05:09Z")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ApiError::Kind::Database);
  }

  // A row without page_count fails rather than giving a record with a default count.
  auto count = wiki::tag_count_from_row(make_row({{"name", text_cell("x")}}));
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind(), ApiError::Kind::Database);

  // This created_at cannot be parsed, so the subscription reader fails and names that column, even
  // though every other column is valid.
  auto sub = wiki::subscription_from_row(make_row({{"id", text_cell("s1")},
                                                   {"project_id", text_cell("p1")},
                                                   {"subscriber", text_cell("bob")},
                                                   {"page_slug", text_cell("a")},
                                                   {"tag_name", null_cell()},
                                                   {"created_at", text_cell("")}}));
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(sub.error().message().starts_with("parse created_at failed: ")) << sub.error().message();
}

}  // namespace
}  // namespace scheduler::db
