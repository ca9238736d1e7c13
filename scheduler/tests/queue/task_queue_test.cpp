#include "queue/task_queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::queue {
namespace {

namespace asio = boost::asio;
using namespace lwtest::run;
using namespace std::chrono_literals;
using nlohmann::json;

// Long enough never to pass in a healthy run: a wait that should end by a wake
// and instead takes this long fails the test.
constexpr auto kWoken = 10s;
// How long a wait is given to show that no wake is pending.
constexpr auto kNotWoken = 20ms;

class TaskQueueHandle : public lwtest::DbTest {
 protected:
  void SetUp() override {
    lwtest::DbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    insert_agent(conn());
    insert_execution(conn(), "e1");
    insert_session(conn(), {.id = "s1", .execution_id = "e1"});
    insert_session(conn(), {.id = "s2", .execution_id = "e1"});
    queue_.emplace(pool());
  }

  void TearDown() override {
    queue_.reset();  // its pool copy must not outlive the test database
    lwtest::DbTest::TearDown();
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(threads_, std::move(work), asio::use_future).get();
  }

  bool wait(WakeTicket& ticket, std::chrono::steady_clock::duration timeout) {
    return run(ticket.wait(timeout));
  }

  const TaskQueue& q() { return *queue_; }

  asio::thread_pool threads_{4};
  std::optional<TaskQueue> queue_;
};

TEST_P(TaskQueueHandle, TicketRules) {
  {
    SCOPED_TRACE("a wake after the ticket is taken ends a later wait at once");
    auto ticket = wait_ticket(q());
    wake_waiters(q());
    EXPECT_TRUE(wait(ticket, kWoken));
  }
  {
    SCOPED_TRACE("a wake with nobody waiting is not kept for later tickets");
    wake_waiters(q());
    auto ticket = wait_ticket(q());
    EXPECT_FALSE(wait(ticket, kNotWoken));
  }
  {
    SCOPED_TRACE("two wakes end one wait; the ticket then counts from the wake");
    auto ticket = wait_ticket(q());
    wake_waiters(q());
    wake_waiters(q());
    EXPECT_TRUE(wait(ticket, kWoken));
    EXPECT_FALSE(wait(ticket, kNotWoken));
    wake_waiters(q());
    EXPECT_TRUE(wait(ticket, kWoken));
  }
  {
    SCOPED_TRACE("copies of the handle share the notifier");
    TaskQueue copy = q();
    auto ticket = wait_ticket(q());
    wake_waiters(copy);
    EXPECT_TRUE(wait(ticket, kWoken));
  }
}

// A session's ticket is woken by what concerns its session and by a wake of
// all; a task of another session leaves it asleep, so a thousand long-polls do
// not all re-check for every enqueue.
TEST_P(TaskQueueHandle, SessionTicketsWakeOnlyForTheirSession) {
  {
    SCOPED_TRACE("a task of another session does not wake it, its own does");
    auto mine = wait_ticket(q(), "s1");
    auto any = wait_ticket(q());
    ASSERT_TRUE(enqueue(q(), conn(), "e1", "s2", json{{"n", 1}}).has_value());
    EXPECT_FALSE(wait(mine, kNotWoken));
    EXPECT_TRUE(wait(any, kWoken));
    ASSERT_TRUE(enqueue(q(), conn(), "e1", "s1", json{{"n", 2}}).has_value());
    EXPECT_TRUE(wait(mine, kWoken));
    EXPECT_FALSE(wait(mine, kNotWoken));
  }
  {
    SCOPED_TRACE("a wake of all wakes every session's ticket");
    auto first = wait_ticket(q(), "s1");
    auto second = wait_ticket(q(), "s1");
    auto other = wait_ticket(q(), "s2");
    wake_waiters(q());
    EXPECT_TRUE(wait(first, kWoken));
    EXPECT_TRUE(wait(second, kWoken));
    EXPECT_TRUE(wait(other, kWoken));
  }
  {
    SCOPED_TRACE("a wake for the session before its ticket is taken is not kept");
    ASSERT_TRUE(enqueue(q(), conn(), "e1", "s1", json{{"n", 3}}).has_value());
    auto later = wait_ticket(q(), "s1");
    EXPECT_FALSE(wait(later, kNotWoken));
  }
}

// Waiters that took their ticket race the wake on other threads: whether the
// wake lands before, during or after their registration, every one ends woken,
// for tickets of no session woken by a wake of all and for a session's
// tickets woken by a task of that session.
TEST_P(TaskQueueHandle, NoWaiterMissesAWake) {
  constexpr int kRounds = 200;
  constexpr int kWaiters = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::future<bool>> woken;
    for (int w = 0; w < kWaiters; ++w) {
      woken.push_back(asio::co_spawn(
          threads_,
          [&]() -> asio::awaitable<bool> {
            auto ticket = wait_ticket(q(), "s1");
            ready.fetch_add(1);
            co_return co_await ticket.wait(kWoken);
          },
          asio::use_future));
    }
    while (ready.load() < kWaiters) std::this_thread::yield();
    ASSERT_TRUE(enqueue(q(), conn(), "e1", "s1", json{{"round", round}}).has_value());
    for (auto& f : woken) ASSERT_TRUE(f.get()) << "round " << round;
  }
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::future<bool>> woken;
    for (int w = 0; w < kWaiters; ++w) {
      woken.push_back(asio::co_spawn(
          threads_,
          [&]() -> asio::awaitable<bool> {
            auto ticket = wait_ticket(q());
            ready.fetch_add(1);
            co_return co_await ticket.wait(kWoken);
          },
          asio::use_future));
    }
    while (ready.load() < kWaiters) std::this_thread::yield();
    wake_waiters(q());
    for (auto& f : woken) ASSERT_TRUE(f.get()) << "round " << round;
  }
}

TEST_P(TaskQueueHandle, EnqueueWakesOnlyOnceTheRowIsCommitted) {
  {
    SCOPED_TRACE("plain connection: woken at once");
    auto ticket = wait_ticket(q());
    ASSERT_TRUE(enqueue(q(), conn(), "e1", "s1", json{{"n", 1}}).has_value());
    EXPECT_TRUE(wait(ticket, kWoken));
  }
  {
    SCOPED_TRACE("inside a transaction: woken by the commit");
    auto ticket = wait_ticket(q());
    auto tx = db::Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(enqueue(q(), conn(), "e1", "s1", json{{"n", 2}}).has_value());
    EXPECT_FALSE(wait(ticket, kNotWoken));
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_TRUE(wait(ticket, kWoken));
  }
  {
    SCOPED_TRACE("rolled back: nobody is woken");
    auto ticket = wait_ticket(q());
    {
      auto tx = db::Transaction::begin(conn());
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(enqueue(q(), conn(), "e1", "s1", json{{"n", 3}}).has_value());
    }
    EXPECT_FALSE(wait(ticket, kNotWoken));
  }
  {
    SCOPED_TRACE("refused insert: nobody is woken");
    auto ticket = wait_ticket(q());
    auto refused = enqueue(q(), conn(), "e1", "s9", json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("insert task_queue failed: e1/s9: "));
    EXPECT_FALSE(wait(ticket, kNotWoken));
  }
  EXPECT_EQ(count(q(), conn()), Result<std::int64_t>(2));
}

TEST_P(TaskQueueHandle, OperationsOnTheQueuesOwnPool) {
  release_conn();
  auto ticket = wait_ticket(q());
  ASSERT_TRUE(run(enqueue(q(), "e1", "s1", json{{"n", 1}})).has_value());
  ASSERT_TRUE(run(enqueue(q(), "e1", "s1", json{{"n", 2}})).has_value());
  EXPECT_TRUE(wait(ticket, kWoken));

  EXPECT_EQ(run(count(q())), Result<std::int64_t>(2));
  EXPECT_EQ(run(has_task_for_session(q(), "s1")), Result<bool>(true));
  auto first = run(pop_by_session(q(), "s1"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->task_payload, json({{"n", 1}}));
  EXPECT_EQ(run(has_task_for_session(q(), "s1")), Result<bool>(true));
  // The handed-out task stays stored and leaves with the one still waiting.
  EXPECT_EQ(run(delete_by_session(q(), "s1")), Result<std::uint64_t>(2));
  auto none = run(pop_by_session(q(), "s1"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

LW_INSTANTIATE_BACKENDS(TaskQueueHandle);

}  // namespace
}  // namespace scheduler::queue
