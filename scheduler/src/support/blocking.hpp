#pragma once

// Blocking work (database statements, the search index, file-system walks)
// runs on a pool of its own so the I/O threads never wait on it. Work that
// runs git has a pool of its own again: a git run may wait for minutes (a
// large checkout, or a repository that makes git wait), and it must never
// hold a thread that the database needs.

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scheduler::support {

// The process-wide pool for blocking work; created on first use.
boost::asio::thread_pool& blocking_pool();

// The threads of git_pool().
inline constexpr std::size_t kGitThreads = 64;

// The process-wide pool for work that runs git; created on first use.
boost::asio::thread_pool& git_pool();

namespace detail {
// The completion's arguments: the exception the work threw, if any (the
// awaiting side rethrows it), and otherwise its result.
template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `fn` on `pool` and resumes the calling coroutine on its own executor
// with the result. An exception `fn` throws is rethrown in the
// caller: left on the pool, it would end the process.
//
// (A plain `co_await post(pool, use_awaitable)` would not do: post hands its
// completion to the awaiting coroutine's executor, so the code after it would
// run on the I/O thread again.)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool& pool, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Signature = typename detail::BlockingSignature<R>::type;
  // `fn` lives in this coroutine's frame, which stays until the work is done.
  auto start = [&fn, &pool](auto handler) {
    auto home = asio::get_associated_executor(handler);
    // Held by the blocking side while it posts the completion home: the
    // completion waits for it before resuming the caller, so every copy of the
    // caller's executor made on this side (the last one of a strand would
    // reach into its io_context when destroyed) is gone before the caller can
    // finish and its owner destroy the io_context.
    auto gate = std::make_shared<std::mutex>();
    asio::post(pool, [&fn, gate, handler = std::move(handler), work = asio::make_work_guard(home)]() mutable {
      // The work guard travels with the completion and is released on the
      // caller's executor after the handler ran: released here, it could
      // touch an io_context that its owner destroyed the moment the awaiting
      // coroutine finished.
      auto post_home = [&](auto... outcome) {
        std::lock_guard posting(*gate);
        auto home_ex = work.get_executor();
        asio::post(home_ex, [gate, handler = std::move(handler), ... outcome = std::move(outcome),
                             work = std::move(work)]() mutable {
          { std::lock_guard posted(*gate); }
          std::move(handler)(std::move(outcome)...);
        });
      };
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
        post_home(failure);
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          failure = std::current_exception();
        }
        post_home(failure, std::move(result));
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(start), asio::use_awaitable);
  } else {
    co_return *co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(start),
                                                                                       asio::use_awaitable);
  }
}

// Runs `fn` on the blocking pool (run_on).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_on(blocking_pool(), std::move(fn));
}

// Runs `fn`, which runs git, on the git pool (run_on).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_git_work(F fn) {
  return run_on(git_pool(), std::move(fn));
}

}  // namespace scheduler::support
