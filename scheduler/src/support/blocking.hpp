#pragma once

// Blocking work (database statements, the search index, file-system walks,
// git) runs on a pool of its own so the I/O threads never wait on it.

#include <memory>
#include <mutex>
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

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own
// executor with the result. `fn` must not throw.
//
// (A plain `co_await post(pool, use_awaitable)` would not do: post hands its
// completion to the awaiting coroutine's executor, so the code after it would
// run on the I/O thread again.)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // `fn` lives in this coroutine's frame, which stays until the work is done.
  auto start = [&fn](auto handler) {
    auto home = asio::get_associated_executor(handler);
    // Held by the blocking side while it posts the completion home: the
    // completion waits for it before resuming the caller, so every copy of the
    // caller's executor made on this side (the last one of a strand would
    // reach into its io_context when destroyed) is gone before the caller can
    // finish and its owner destroy the io_context.
    auto gate = std::make_shared<std::mutex>();
    asio::post(blocking_pool(), [&fn, gate, handler = std::move(handler), work = asio::make_work_guard(home)]() mutable {
      // The work guard travels with the completion and is released on the
      // caller's executor after the handler ran: released here, it could
      // touch an io_context that its owner destroyed the moment the awaiting
      // coroutine finished.
      auto post_home = [&](auto completion) {
        std::lock_guard posting(*gate);
        auto home_ex = work.get_executor();
        asio::post(home_ex, [gate, completion = std::move(completion), work = std::move(work)]() mutable {
          { std::lock_guard posted(*gate); }
          std::move(completion)();
        });
      };
      if constexpr (std::is_void_v<R>) {
        fn();
        post_home([handler = std::move(handler)]() mutable { std::move(handler)(); });
      } else {
        post_home([handler = std::move(handler), result = fn()]() mutable { std::move(handler)(std::move(result)); });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(start), asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(start),
                                                                                   asio::use_awaitable);
  }
}

}  // namespace scheduler::support
