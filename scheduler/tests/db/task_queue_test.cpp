/*
 * Tests the task queue on each backend. enqueue stores a task as compact JSON under its execution
 * and session. pop_by_session removes and returns the oldest task of one session, ordered by
 * queued_at and then by id. A pop runs in its own transaction unless the caller already holds one,
 * in which case it joins the caller's transaction. A payload that does not parse blocks its
 * session without being lost. Concurrent poppers on pooled connections receive each task once and
 * in order. SetUp seeds execution e1 with sessions s1 and s2.
 */
#include "db/task_queue.hpp"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace lwtest::run;
using nlohmann::json;
namespace tq = task_queue;

class TaskQueueRepo : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    insert_agent(conn());
    insert_execution(conn(), "e1");
    insert_session(conn(), {.id = "s1", .execution_id = "e1"});
    insert_session(conn(), {.id = "s2", .execution_id = "e1"});
  }

  // A failed ASSERT here ends only this helper, not the calling test, though the test is still
  // marked failed.
  void enqueue(std::string_view session, json payload) {
    auto r = tq::enqueue(conn(), "e1", session, payload);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::optional<tq::QueuedTask> pop(std::string_view session) {
    auto r = tq::pop_by_session(conn(), session);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // Both an error and an empty queue come back as nullopt; the error is recorded as a test
    // failure.
    return r ? std::move(*r) : std::nullopt;
  }
};

TEST_P(TaskQueueRepo, EmptyQueue) {
  EXPECT_EQ(pop("s1").has_value(), false);
  EXPECT_EQ(tq::has_task_for_session(conn(), "s1"), Result<bool>(false));
  EXPECT_EQ(tq::count(conn()), Result<std::int64_t>(0));
  EXPECT_EQ(tq::delete_by_session(conn(), "s1"), Result<std::uint64_t>(0));
  // A pop that finds nothing must not leave a transaction open on the connection.
  EXPECT_FALSE(conn().in_transaction()) << "a pop that finds nothing ends its transaction";
}

TEST_P(TaskQueueRepo, PopsTheOldestTaskOfItsSessionOnly) {
  // queued_at is stored first, then id orders the tasks queued at one instant.
  enqueue("s2", {{"n", 0}});
  enqueue("s1", {{"n", 2}});
  enqueue("s1", {{"n", 3}});
  enqueue("s1", {{"n", 1}});
  exec(conn(), fmt::format("UPDATE task_queue SET queued_at = {} WHERE task_payload = ?",
                           ts_literal(backend(), kFixedTs)),
       {R"({"n":1})"});
  exec(conn(), fmt::format("UPDATE task_queue SET queued_at = {} WHERE session_id = 's2'",
                           ts_literal(backend(), kFixedTs)));
  EXPECT_EQ(tq::count(conn()), Result<std::int64_t>(4));

  for (int expected : {1, 2, 3}) {
    auto task = pop("s1");
    ASSERT_TRUE(task.has_value()) << "task " << expected;
    EXPECT_EQ(task->execution_id, "e1");
    EXPECT_EQ(task->session_id, "s1");
    EXPECT_EQ(task->task_payload, json({{"n", expected}}));
  }
  EXPECT_FALSE(pop("s1").has_value());
  EXPECT_EQ(tq::has_task_for_session(conn(), "s1"), Result<bool>(false));
  EXPECT_EQ(tq::has_task_for_session(conn(), "s2"), Result<bool>(true));
  EXPECT_FALSE(conn().in_transaction());
}

TEST_P(TaskQueueRepo, TasksQueuedInOneInstantComeOutInQueueOrder) {
  {
    // One transaction: one queued_at on PostgreSQL, one second on SQLite.
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value());
    for (int n = 0; n < 20; ++n) enqueue("s1", {{"n", n}});
    ASSERT_TRUE(tx->commit().has_value());
  }
  for (int n = 0; n < 20; ++n) {
    auto task = pop("s1");
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->task_payload.at("n"), n);
  }
}

TEST_P(TaskQueueRepo, StoresCompactJsonAndQuotesInsertFailuresWhole) {
  // The stored text has no whitespace and keys in sorted order ("parts" before "role"), and the
  // non-ASCII text is kept.
  enqueue("s1", {{"message", {{"role", "ROLE_USER"}, {"parts", json::array({{{"text", "hé"}}})}}}});
  auto stored = conn().fetch_one("SELECT task_payload FROM task_queue");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->text("task_payload").value_or(""), R"({"message":{"parts":[{"text":"hé"}],"role":"ROLE_USER"}})");

  // The same insert is run directly for the unknown session s9 to capture the backend's message.
  // enqueue must return exactly the prefix, the ids and that message.
  const std::string raw = raw_error(
      conn(), "INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES (?, ?, ?)", {"e1", "s9", "{}"});
  auto refused = tq::enqueue(conn(), "e1", "s9", json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApiError::database("insert task_queue failed: e1/s9: " + raw));
  // The refused insert left only the one earlier task.
  EXPECT_EQ(tq::count(conn()), Result<std::int64_t>(1));
}

TEST_P(TaskQueueRepo, PayloadThatIsNotJsonBlocksItsSessionWithoutLoss) {
  // The unparsable row is inserted first, so it is the oldest task of s1 and sits ahead of the
  // valid one.
  exec(conn(), "INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES (?, ?, ?)",
       {"e1", "s1", "{not json"});
  enqueue("s1", {{"n", 1}});

  // Both pops fail in the same way. The bad row stays at the head, the valid task behind it is not
  // handed out, and no transaction is left open.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto popped = tq::pop_by_session(conn(), "s1");
    ASSERT_FALSE(popped.has_value());
    EXPECT_EQ(popped.error().kind(), ApiError::Kind::Database);
    EXPECT_TRUE(popped.error().message().starts_with("deserialize task_payload failed: "))
        << popped.error().message();
    EXPECT_FALSE(conn().in_transaction());
  }
  EXPECT_EQ(tq::has_task_for_session(conn(), "s1"), Result<bool>(true));
  EXPECT_EQ(tq::count(conn()), Result<std::int64_t>(2));

  // Deleting by session removes both rows, which is how the blocked session gets cleared.
  EXPECT_EQ(tq::delete_by_session(conn(), "s1"), Result<std::uint64_t>(2));
  EXPECT_FALSE(pop("s1").has_value());
}

TEST_P(TaskQueueRepo, PopInsideACallersTransactionLeavesWithIt) {
  enqueue("s1", {{"n", 1}});
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value());
    auto task = pop("s1");
    ASSERT_TRUE(task.has_value());
    // The pop joined the caller's transaction instead of committing its own.
    EXPECT_TRUE(conn().in_transaction());
    // Dropped without commit: the pop is undone with the caller's work.
  }
  EXPECT_EQ(tq::count(conn()), Result<std::int64_t>(1));
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(pop("s1").has_value());
    // Inside one transaction the second pop sees the first one's removal, so the single task
    // cannot be popped twice.
    EXPECT_FALSE(pop("s1").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(tq::count(conn()), Result<std::int64_t>(0));
}

// Several poppers on their own connections drain many sessions at once: every
// task is handed out exactly once, and each popper sees a session's tasks in
// queue order.
TEST_P(TaskQueueRepo, ConcurrentPopsHandEachTaskOutOnce) {
  constexpr int kSessions = 4;
  constexpr int kTasksPerSession = 40;
  constexpr int kPoppers = 6;
  for (int s = 0; s < kSessions; ++s) {
    const std::string session = fmt::format("q{}", s);
    insert_session(conn(), {.id = session, .execution_id = "e1"});
    for (int n = 0; n < kTasksPerSession; ++n) enqueue(session, {{"n", n}});
  }
  // The fixture's own connection is let go before the threads take connections from pool().
  release_conn();

  struct Popped {
    int session;
    int n;
  };
  std::vector<std::vector<Popped>> got(kPoppers);
  std::vector<std::string> errors(kPoppers);
  // Threads spin until all are started, so their pops overlap.
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> poppers;
    for (int p = 0; p < kPoppers; ++p) {
      poppers.emplace_back([&, p] {
        while (!go.load()) std::this_thread::yield();
        int empty_in_a_row = 0;
        // Each popper starts at a different session and cycles through all four. It stops after
        // kSessions empty pops in a row, one full pass that finds nothing.
        for (int i = p; empty_in_a_row < kSessions; ++i) {
          const int s = i % kSessions;
          // A fresh lease for every pop returns the connection to the pool between pops.
          auto lease = pool().acquire();
          if (!lease) {
            errors[p] = lease.error().message;
            return;
          }
          auto task = tq::pop_by_session(**lease, fmt::format("q{}", s));
          if (!task) {
            errors[p] = task.error().message();
            return;
          }
          if (!task->has_value()) {
            ++empty_in_a_row;
            continue;
          }
          empty_in_a_row = 0;
          got[p].push_back({s, (*task)->task_payload.at("n").get<int>()});
        }
      });
    }
    // The jthreads join when this block ends, so every popper has finished before the checks run.
    go = true;
  }

  std::set<std::pair<int, int>> seen;
  std::size_t total = 0;
  for (int p = 0; p < kPoppers; ++p) {
    EXPECT_EQ(errors[p], "") << "popper " << p;
    std::map<int, int> last;  // session -> last n this popper got
    for (const Popped& t : got[p]) {
      // The set's insert fails on a repeat, which flags a task handed out twice.
      EXPECT_TRUE(seen.insert({t.session, t.n}).second) << "handed out twice: q" << t.session << " #" << t.n;
      auto it = last.find(t.session);
      if (it != last.end()) {
        // Within one popper, n must rise strictly per session. Skipped numbers are fine, since
        // they went to other poppers.
        EXPECT_LT(it->second, t.n) << "out of order in q" << t.session;
      }
      last[t.session] = t.n;
      ++total;
    }
  }
  // With 4 sessions of 40 tasks, both the count and the distinct pairs must be 160: nothing lost
  // and nothing duplicated.
  EXPECT_EQ(total, static_cast<std::size_t>(kSessions * kTasksPerSession));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSessions * kTasksPerSession));
}

TEST(TaskQueueConversions, QuoteTheirCauseWhole) {
  // One decode cause is fed to all three column mappers; each must keep its text whole after its
  // own prefix.
  const DbError cause{DbError::Kind::Decode, "column holds an integer"};
  EXPECT_EQ(tq::map_execution_id_error(std::unexpected(cause)).error(),
            ApiError::database("get execution_id failed: column holds an integer"));
  EXPECT_EQ(tq::map_session_id_error(std::unexpected(cause)).error(),
            ApiError::database("get session_id failed: column holds an integer"));
  EXPECT_EQ(tq::map_task_payload_error(std::unexpected(cause)).error(),
            ApiError::database("get task_payload failed: column holds an integer"));
  // A successful value passes through a mapper unchanged.
  EXPECT_EQ(tq::map_session_id_error(std::string("s1")), Result<std::string>("s1"));
  EXPECT_EQ(tq::decode_task_payload(std::unexpected(std::string("syntax error at 1"))).error(),
            ApiError::database("deserialize task_payload failed: syntax error at 1"));
  // A parsed payload is returned as is, even when it is an array rather than an object.
  EXPECT_EQ(tq::decode_task_payload(json::array({1, 2})), Result<json>(json::array({1, 2})));
}

LW_INSTANTIATE_BACKENDS(TaskQueueRepo);

}  // namespace
}  // namespace scheduler::db
