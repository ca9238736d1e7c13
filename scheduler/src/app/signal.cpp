#include "app/signal.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/doorbell.hpp"

namespace scheduler::app {

namespace asio = boost::asio;

struct Signal::Waiter {
  Doorbell bell;
};

void Signal::trigger() {
  std::lock_guard lock(mu_);
  triggered_.store(true, std::memory_order_release);
  for (Waiter* w : waiters_) ring(w->bell);
}

asio::awaitable<void> Signal::wait() const {
  if (triggered()) co_return;
  // Kept out of the initializer: GCC 12 mishandles co_await inside braced initialisation.
  auto executor = co_await asio::this_coro::executor;
  Waiter waiter{Doorbell(executor, 1)};
  {
    std::lock_guard lock(mu_);
    // Checked again under the lock: a trigger after this point rings the bell.
    if (triggered()) co_return;
    waiters_.push_back(&waiter);
  }
  struct Unregister {
    const Signal* self;
    Waiter* waiter;
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      std::erase(self->waiters_, waiter);
    }
  } unregister{this, &waiter};
  co_await waiter.bell.async_receive(asio::use_awaitable);
}

}  // namespace scheduler::app
