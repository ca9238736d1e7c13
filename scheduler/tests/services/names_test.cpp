/*
 * Tests session naming. display_slug picks the slug, or else a prefix of the id cut to eight whole
 * characters. names_of builds slash-joined names from an in-memory list. The database-backed
 * hierarchical_name and execution_hierarchical_names must agree with each other, both on a
 * connection and through a pool. The HierarchicalNames fixture inserts sessions with rising
 * created_at values, can turn off foreign-key checks to store orphaned rows, and runs pool-based
 * coroutines on its own two-thread pool.
 */
#include "services/names.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::services::messaging {
namespace {

namespace asio = boost::asio;
using namespace lwtest::run;
using Names = std::vector<std::pair<std::string, std::string>>;

// Only the fields naming reads are set; an empty slug makes the name fall back to the id.
db::Session row(std::string id, std::optional<std::string> parent, std::string slug = {}) {
  db::Session s;
  s.id = std::move(id);
  s.parent_session_id = std::move(parent);
  s.slug = std::move(slug);
  return s;
}

// An empty slug falls back to the id. Ids shorter than eight characters are kept whole, an empty
// id gives an empty name, and the cut counts characters, however many bytes each takes.
TEST(DisplaySlug, SlugOrTheFirstEightCharactersOfTheId) {
  struct Case {
    std::string id, slug, expected;
  };
  const std::vector<Case> cases = {
      {"3f2c9a1e-0000-4000-8000-000000000000", "bold-hawk", "bold-hawk"},
      {"3f2c9a1e-0000-4000-8000-000000000000", "", "3f2c9a1e"},
      {"short", "", "short"},
      {"", "", ""},
      // Cut by characters, never inside one.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"ab\xF0\x9F\x90\xA6" "cdefghij", "", "ab\xF0\x9F\x90\xA6" "cdefg"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_slug(c.id, c.slug), c.expected) << c.id;
}

// There is one pair per input row, in list order, duplicates included. A parent missing from the
// list ends the walk. With n = 2 rows in a cycle, the walk stops after three segments, giving
// "x/y/x". For a repeated id, the later row serves both entries.
TEST(NamesOf, WalksTheIndexWithinItsBounds) {
  struct Case {
    std::string name;
    std::vector<db::Session> sessions;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"a tree, in list order",
       {row("r", std::nullopt, "bold-hawk"), row("c", "r", "calm-lynx"),
        row("3f2c9a1e-aaaa", "c"), row("c2", "r", "wise-owl")},
       {{"r", "bold-hawk"},
        {"c", "bold-hawk/calm-lynx"},
        {"3f2c9a1e-aaaa", "bold-hawk/calm-lynx/3f2c9a1e"},
        {"c2", "bold-hawk/wise-owl"}}},
      {"a parent outside the list cuts the name",
       {row("c", "gone", "calm-lynx"), row("g", "c", "deft-moth")},
       {{"c", "calm-lynx"}, {"g", "calm-lynx/deft-moth"}}},
      {"a cycle ends after n + 1 steps",
       {row("a", "b", "x"), row("b", "a", "y")},
       {{"a", "x/y/x"}, {"b", "y/x/y"}}},
      {"the later of two rows with one id wins",
       {row("r", std::nullopt, "old"), row("r", std::nullopt, "new")},
       {{"r", "new"}, {"r", "new"}}},
      {"no sessions", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names_of(c.sessions), c.expected) << c.name;
}

class HierarchicalNames : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    // If the base setup skipped or failed, there is no connection to seed, so it returns first.
    if (HasFatalFailure() || IsSkipped()) return;
    insert_agent(conn());
    insert_execution(conn(), "e1");
    insert_execution(conn(), "e2");
  }

  // Inserts sessions oldest first (created_at one second apart).
  void add(const SessionFields& wanted) {
    insert_session(conn(), wanted);
    // Each insert gets a created_at one second later than the one before, so the expected listings
    // in these tests follow insertion order.
    set_ts(conn(), "sessions", wanted.id, "created_at", fixed_plus(++inserted_));
  }

  // A root and 24 descendants: 25 levels, s0 at the top.
  void add_chain(int levels) {
    for (int i = 0; i < levels; ++i) {
      // Session s{i} has parent s{i-1} and slug n{i}; s0 has no parent.
      add({.id = fmt::format("s{}", i),
           .execution_id = "e1",
           .parent_session_id = i == 0 ? std::nullopt : std::optional(fmt::format("s{}", i - 1)),
           .slug = fmt::format("n{}", i)});
    }
  }

  // Lets a row point at a parent that is not there, as a row edited by hand would.
  void without_foreign_keys() {
    if (backend() == db::DbBackend::Sqlite) {
      ASSERT_TRUE(conn().execute_raw("PRAGMA foreign_keys = OFF").has_value());
    } else {
      ASSERT_TRUE(conn().execute_raw("SET session_replication_role = replica").has_value());
    }
  }

  // The pool is joined before it goes: the blocking thread that resumed a
  // coroutine here may still be letting go of its hold on this pool.
  void TearDown() override {
    threads_.join();
    lwtest::DbTest::TearDown();
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // use_future makes get() block the test thread until the coroutine ends on the fixture's pool,
    // and it rethrows any exception from the coroutine.
    return asio::co_spawn(threads_, std::move(work), asio::use_future).get();
  }

  int inserted_ = 0;
  asio::thread_pool threads_{2};
};

// The session of execution e2 must not appear in e1's listing, and an unknown execution yields an
// empty list rather than an error.
TEST_P(HierarchicalNames, OneSessionAndTheWholeExecutionAgree) {
  add({.id = "r", .execution_id = "e1", .slug = "bold-hawk"});
  add({.id = "c", .execution_id = "e1", .parent_session_id = "r", .slug = "calm-lynx"});
  add({.id = "3f2c9a1e-0000-4000-8000-000000000000", .execution_id = "e1", .parent_session_id = "c"});
  add({.id = "other", .execution_id = "e2", .slug = "wild-reed"});

  const Names expected = {
      {"r", "bold-hawk"},
      {"c", "bold-hawk/calm-lynx"},
      {"3f2c9a1e-0000-4000-8000-000000000000", "bold-hawk/calm-lynx/3f2c9a1e"},
  };
  auto all = execution_hierarchical_names(conn(), "e1");
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, expected);
  for (const auto& [id, name] : expected) {
    auto one = hierarchical_name(conn(), id);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    EXPECT_EQ(*one, name);
  }

  auto none = execution_hierarchical_names(conn(), "no-such-execution");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  release_conn();
  EXPECT_EQ(run(hierarchical_name(pool(), "c")), Result<std::string>("bold-hawk/calm-lynx"));
  EXPECT_EQ(run(execution_hierarchical_names(pool(), "e1")), Result<Names>(expected));
}

// The single lookup fails with not_found naming the missing parent, while the listing cuts the
// name at the orphan instead.
TEST_P(HierarchicalNames, MissingParentFailsOneNameButCutsTheListedOnes) {
  without_foreign_keys();
  if (HasFatalFailure()) return;
  add({.id = "orphan", .execution_id = "e1", .parent_session_id = "vanished", .slug = "calm-lynx"});
  add({.id = "kid", .execution_id = "e1", .parent_session_id = "orphan", .slug = "deft-moth"});

  auto one = hierarchical_name(conn(), "kid");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), ApiError::not_found("session not found: vanished"));

  auto all = execution_hierarchical_names(conn(), "e1");
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (Names{{"orphan", "calm-lynx"}, {"kid", "calm-lynx/deft-moth"}}));
}

// With 25 levels, the single name keeps the lowest twenty segments, n5 through n24, but the
// listing does not cut, so its last entry (s24) still starts at n0.
TEST_P(HierarchicalNames, DeepChainsKeepTheirLowestTwentySegments) {
  add_chain(25);
  auto name = hierarchical_name(conn(), "s24");
  ASSERT_TRUE(name.has_value()) << name.error().message();
  std::string expected;
  for (int i = 5; i < 25; ++i) expected += fmt::format("{}n{}", i == 5 ? "" : "/", i);
  EXPECT_EQ(*name, expected);

  // The listing walks the whole chain.
  auto all = execution_hierarchical_names(conn(), "e1");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->back().second.starts_with("n0/n1/")) << all->back().second;
}

TEST_P(HierarchicalNames, UnknownSessionIsNotFound) {
  auto name = hierarchical_name(conn(), "nope");
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error(), ApiError::not_found("session not found: nope"));
}

LW_INSTANTIATE_BACKENDS(HierarchicalNames);

}  // namespace
}  // namespace scheduler::services::messaging
