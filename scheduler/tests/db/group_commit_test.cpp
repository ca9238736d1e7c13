#include "db/group_commit.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

namespace asio = boost::asio;

class GroupCommitTest : public lwtest::DbTest {};

// Concurrent callers share transactions; one whose statement fails (a
// duplicate key, which dooms a transaction on PostgreSQL) gets its own error
// and loses nobody else's write.
TEST_P(GroupCommitTest, AFailingCallerLosesNoOtherWrite) {
  release_conn();
  auto commits = std::make_shared<GroupCommit>(GetParam() == DbBackend::Sqlite ? 1 : 3);
  asio::thread_pool threads(4);
  constexpr int kCallers = 24;
  std::vector<std::future<Result<int>>> results;
  for (int i = 0; i < kCallers; ++i) {
    // Caller 5 reuses caller 4's id.
    const std::string id = fmt::format("exec-{}", i == 5 ? 4 : i);
    results.push_back(asio::co_spawn(
        threads,
        [&, id, i]() -> asio::awaitable<Result<int>> {
          // A named callable: g++ 12 mishandles a temporary with a
          // non-trivial destructor inside a co_await expression.
          auto insert = [id, i](Conn& c) -> Result<int> {
            auto inserted =
                c.execute("INSERT INTO executions (id, context_id, status) VALUES (?, 'ctx', 'working')", {id});
            if (!inserted) return fail(ApiError::database(inserted.error().message));
            return i;
          };
          co_return co_await commits->run<int>(pool(), id, std::move(insert));
        },
        asio::use_future));
  }
  int failed = 0;
  for (int i = 0; i < kCallers; ++i) {
    auto r = results[static_cast<std::size_t>(i)].get();
    if (!r) {
      ++failed;
      EXPECT_EQ(r.error().kind(), ApiError::Kind::Database);
    } else {
      EXPECT_EQ(*r, i);
    }
  }
  EXPECT_EQ(failed, 1) << "exactly one of the two callers with one id fails";
  auto lease = pool().acquire();
  ASSERT_TRUE(lease.has_value());
  auto row = (*lease)->fetch_one("SELECT COUNT(*) AS n FROM executions", {});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->i64("n").value(), kCallers - 1);
}

// With several writers, a caller that becomes one may find its own work
// already taken into another writer's batch; it must still be answered with
// its own result, and only once that batch has committed. Bursts of callers
// that arrive together, one per thread, make such overlaps likely. (Run under
// a sanitizer, or often enough, an answer read before it was written showed.)
TEST_P(GroupCommitTest, EveryCallerOfManyWritersGetsItsOwnAnswer) {
  release_conn();
  constexpr int kThreads = 4;
  asio::thread_pool threads(kThreads);
  for (int round = 0; round < 200; ++round) {
    auto commits = std::make_shared<GroupCommit>(kThreads - 1);
    std::latch together(kThreads);
    std::vector<std::future<Result<int>>> results;
    for (int i = 0; i < kThreads; ++i) {
      results.push_back(asio::co_spawn(
          threads,
          [&, i]() -> asio::awaitable<Result<int>> {
            together.arrive_and_wait();
            auto answer = [i](Conn&) -> Result<int> { return i; };
            co_return co_await commits->run<int>(pool(), "key", std::move(answer));
          },
          asio::use_future));
    }
    for (int i = 0; i < kThreads; ++i) {
      auto r = results[static_cast<std::size_t>(i)].get();
      ASSERT_TRUE(r.has_value()) << "round " << round << ", caller " << i << ": " << r.error().message();
      ASSERT_EQ(*r, i) << "round " << round;
    }
  }
}

// A caller is answered only once the transaction holding its work has
// committed, also when another writer took its work into its own batch: an
// answer before the commit is a write that a crash at that moment loses.
TEST_P(GroupCommitTest, NoCallerIsAnsweredBeforeItsWorkCommits) {
  release_conn();
  auto commits = std::make_shared<GroupCommit>(4);
  asio::thread_pool threads(8);
  // The fault needs two writers to start at once: many waves of callers.
  constexpr int kWaves = 10;
  constexpr int kCallers = 200;
  int early = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::atomic<bool>> committed(kCallers);
    std::vector<std::future<bool>> answered_after_commit;
    for (int i = 0; i < kCallers; ++i) {
      answered_after_commit.push_back(asio::co_spawn(
          threads,
          [&, i]() -> asio::awaitable<bool> {
            auto insert = [&committed, i, wave](Conn& c) -> Result<int> {
              auto inserted = c.execute(
                  "INSERT INTO executions (id, context_id, status) VALUES (?, 'ctx', 'working')",
                  {fmt::format("exec-{}-{}", wave, i)});
              if (!inserted) return fail(ApiError::database(inserted.error().message));
              c.after_commit([&committed, i] { committed[static_cast<std::size_t>(i)].store(true); });
              return i;
            };
            auto stored = co_await commits->run<int>(pool(), fmt::format("key-{}", i % 7), std::move(insert));
            co_return stored.has_value() && *stored == i && committed[static_cast<std::size_t>(i)].load();
          },
          asio::use_future));
    }
    for (auto& answer : answered_after_commit) early += answer.get() ? 0 : 1;
  }
  EXPECT_EQ(early, 0) << "callers answered before their work was committed";
}

LW_INSTANTIATE_BACKENDS(GroupCommitTest);

}  // namespace
}  // namespace scheduler::db
