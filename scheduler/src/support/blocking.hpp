#pragma once

// Blocking work (database statements, the search index, file-system walks,
// git) runs on a pool of its own so the I/O threads never wait on it.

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
    // The work guard travels with the completion and is released on the home
    // executor after the handler ran: released here, after the post, it could
    // outlive a home context whose owner was only waiting for that handler.
    asio::post(blocking_pool(), [&fn, handler = std::move(handler), work = asio::make_work_guard(home)]() mutable {
      auto executor = work.get_executor();
      if constexpr (std::is_void_v<R>) {
        fn();
        asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
          std::move(handler)();
          work.reset();
        });
      } else {
        asio::post(executor, [handler = std::move(handler), work = std::move(work), result = fn()]() mutable {
          std::move(handler)(std::move(result));
          work.reset();
        });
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
