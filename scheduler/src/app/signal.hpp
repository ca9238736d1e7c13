#pragma once

// A one-shot event: once triggered it stays triggered. Any number of
// coroutines on any executors may wait for it; trigger() is thread-safe and
// never blocks. The server triggers the application's shutdown signal when it
// stops, so event streams and long-polls end instead of holding the shutdown.

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace scheduler::app {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void trigger();
  bool triggered() const { return triggered_.load(std::memory_order_acquire); }

  // Completes once triggered (at once if it already is). A cancelled wait
  // throws the cancellation like any asio operation.
  boost::asio::awaitable<void> wait() const;

 private:
  struct Waiter;

  std::atomic<bool> triggered_{false};
  mutable std::mutex mu_;
  mutable std::vector<Waiter*> waiters_;  // guarded by mu_
};

}  // namespace scheduler::app
