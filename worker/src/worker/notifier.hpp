#pragma once

// A wake-up for one coroutine on a single-threaded event loop: notify() ends
// the current or the next wait. Notices do not queue up: one wait consumes all
// that came before it.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace worker {

class Notifier {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Notifier(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    notified_ = true;
    timer_.cancel();
  }

  // Waits for a notice or until `deadline`; true when notified.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    if (!notified_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    const bool notified = notified_;
    notified_ = false;
    co_return notified;
  }

  boost::asio::awaitable<bool> wait_for(Clock::duration limit) { return wait_until(Clock::now() + limit); }

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace worker
