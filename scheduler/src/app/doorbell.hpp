#pragma once

// A wake-up that can be rung from any thread and waited for by one coroutine.
// Capacity one: rings while nobody waits collapse into one pending wake, so a
// ring between a waiter's last look at its state and its wait is not lost, and
// ringing never blocks.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace scheduler::app {

using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline void ring(Doorbell& bell) { bell.try_send(boost::system::error_code{}); }

}  // namespace scheduler::app
