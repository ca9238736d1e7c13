#include "support/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace scheduler::support {
namespace {

namespace asio = boost::asio;

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

// The work runs off the I/O thread and the coroutine comes back to it, for
// results of any kind (move-only, not default-constructible, none).
TEST(RunBlocking, RunsOnThePoolAndResumesAtHome) {
  asio::io_context io;
  std::thread::id io_thread, work_thread, void_thread, resumed_thread;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        io_thread = std::this_thread::get_id();
        auto value = co_await run_blocking([&]() -> std::expected<NoDefault, std::string> {
          work_thread = std::this_thread::get_id();
          return NoDefault(7);
        });
        auto owned = co_await run_blocking([] { return std::make_unique<int>(5); });
        co_await run_blocking([&] { void_thread = std::this_thread::get_id(); });
        resumed_thread = std::this_thread::get_id();
        co_return value->value + *owned;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 12);
  EXPECT_NE(work_thread, io_thread);
  EXPECT_NE(void_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

// What the work throws reaches the awaiting coroutine, for results and for
// none, and the pool goes on serving: left on a pool thread, it ended the
// process.
TEST(RunBlocking, AnExceptionOfTheWorkIsRethrownInTheCaller) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      []() -> asio::awaitable<std::string> {
        std::string seen;
        try {
          co_await run_blocking([]() -> int { throw std::length_error("basic_string::append"); });
        } catch (const std::length_error& e) {
          seen += e.what();
        }
        try {
          co_await run_blocking([] { throw std::runtime_error("no result"); });
        } catch (const std::runtime_error& e) {
          seen += std::string("/") + e.what();
        }
        seen += "/" + std::to_string(co_await run_blocking([] { return 9; }));
        co_return seen;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "basic_string::append/no result/9");
}

// A caller may drop its executor as soon as the awaited result is in: nothing
// of the blocking side may touch that executor afterwards (run under a
// sanitizer, or often enough, a late release of its work count crashed).
TEST(RunBlocking, CallerMayDropItsPoolRightAfterTheResult) {
  for (int round = 0; round < 200; ++round) {
    auto home = std::make_unique<asio::thread_pool>(1);
    auto done = asio::co_spawn(
        *home, []() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 3; }); }, asio::use_future);
    EXPECT_EQ(done.get(), 3);
    home.reset();
  }
  // A strand's last copy reaches into its io_context when destroyed, so here
  // no copy made on the blocking side may outlive the caller's result.
  for (int round = 0; round < 200; ++round) {
    auto io = std::make_unique<asio::io_context>();
    auto done = asio::co_spawn(
        asio::make_strand(*io), []() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 4; }); },
        asio::use_future);
    io->run();
    EXPECT_EQ(done.get(), 4);
    io.reset();
  }
}

// Work that runs git waits on threads of its own: with every one of them
// taken, blocking work (the database's) still runs at once.
TEST(RunGitWork, WaitingGitWorkHoldsNoThreadOfTheBlockingPool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> waiting{0};
  asio::io_context io;
  for (std::size_t i = 0; i < kGitThreads; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await run_git_work([&] {
            ++waiting;
            released.wait();
          });
        },
        asio::detached);
  }
  std::thread runner([&] { io.run(); });
  while (waiting.load() < kGitThreads) std::this_thread::yield();

  auto blocking = asio::co_spawn(
      asio::make_strand(io), []() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 5; }); },
      asio::use_future);
  const bool answered = blocking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  runner.join();
  ASSERT_TRUE(answered) << "blocking work waited for git work";
  EXPECT_EQ(blocking.get(), 5);
}

}  // namespace
}  // namespace scheduler::support
