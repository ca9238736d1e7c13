#pragma once

// Blocking work (database statements, the search index, file-system walks,
// git) runs on a pool of its own so the I/O threads never wait on it.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scheduler::support {

// The process-wide pool for blocking work; created on first use.
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own
// executor with the result. `fn` must not throw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(blocking_pool().get_executor(), asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    co_await asio::post(home, asio::use_awaitable);
  } else {
    auto result = fn();
    co_await asio::post(home, asio::use_awaitable);
    co_return result;
  }
}

}  // namespace scheduler::support
