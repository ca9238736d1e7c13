#include "queue/task_queue.hpp"

#include <mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scheduler::queue {

namespace asio = boost::asio;

// A wake counter plus the waiters asleep right now. Each waiter owns a channel
// of capacity one, so a wake delivered before the waiter starts receiving is
// kept for it; a waiter is registered under the same lock that a wake takes,
// after re-checking the counter, so no wake can fall between the two.
class Notifier {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;

  std::uint64_t counter() const {
    std::lock_guard lock(mu_);
    return counter_;
  }

  void wake_all() {
    std::vector<std::shared_ptr<Channel>> woken;
    std::uint64_t counter = 0;
    {
      std::lock_guard lock(mu_);
      counter = ++counter_;
      woken.swap(waiters_);
    }
    // Outside the lock, so no completion ever runs while it is held.
    for (const auto& channel : woken) channel->try_send(boost::system::error_code{}, counter);
  }

  // Waits for a wake after `seen`; on a wake `seen` becomes that wake's counter.
  asio::awaitable<bool> wait(std::uint64_t& seen, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    {
      std::lock_guard lock(mu_);
      if (counter_ != seen) {
        seen = counter_;
        co_return true;
      }
      waiters_.push_back(channel);
    }
    // Leaves the list however the wait ends, the coroutine's destruction included,
    // so a wake never posts to an executor that is gone.
    Registration registration{this, channel};

    asio::steady_timer timer(executor, deadline);
    auto ended = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() != 0) co_return false;
    auto [ec, counter] = std::get<0>(ended);
    if (ec) co_return false;  // the waiting coroutine was cancelled
    seen = counter;
    co_return true;
  }

 private:
  struct Registration {
    Notifier* notifier;
    std::shared_ptr<Channel> channel;
    ~Registration() { notifier->forget(channel); }
  };

  void forget(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, channel);
  }

  mutable std::mutex mu_;
  std::uint64_t counter_ = 0;                      // guarded by mu_
  std::vector<std::shared_ptr<Channel>> waiters_;  // guarded by mu_: asleep now
};

asio::awaitable<bool> WakeTicket::wait(std::chrono::steady_clock::duration timeout) {
  co_return co_await wait_until(std::chrono::steady_clock::now() + timeout);
}

asio::awaitable<bool> WakeTicket::wait_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await notifier_->wait(seen_, deadline);
}

TaskQueue::TaskQueue(db::DbPool db) : db_(std::move(db)), notifier_(std::make_shared<Notifier>()) {}

WakeTicket wait_ticket(const TaskQueue& q) { return WakeTicket(q.notifier_, q.notifier_->counter()); }

void wake_waiters(const TaskQueue& q) { q.notifier_->wake_all(); }

Result<void> enqueue(const TaskQueue& q, db::Conn& c, std::string_view execution_id, std::string_view session_id,
                     const nlohmann::json& task_payload) {
  auto inserted = db::task_queue::enqueue(c, execution_id, session_id, task_payload);
  if (!inserted) return inserted;
  c.after_commit([notifier = q.notifier_] { notifier->wake_all(); });
  return {};
}

Result<std::optional<QueuedTask>> pop_by_session(const TaskQueue&, db::Conn& c, std::string_view session_id) {
  return db::task_queue::pop_by_session(c, session_id);
}

Result<bool> has_task_for_session(const TaskQueue&, db::Conn& c, std::string_view session_id) {
  return db::task_queue::has_task_for_session(c, session_id);
}

Result<std::uint64_t> delete_by_session(const TaskQueue&, db::Conn& c, std::string_view session_id) {
  return db::task_queue::delete_by_session(c, session_id);
}

Result<std::int64_t> count(const TaskQueue&, db::Conn& c) { return db::task_queue::count(c); }

asio::awaitable<Result<void>> enqueue(TaskQueue q, std::string execution_id, std::string session_id,
                                      nlohmann::json task_payload) {
  co_return co_await q.db().run(
      [&](db::Conn& c) { return enqueue(q, c, execution_id, session_id, task_payload); });
}

asio::awaitable<Result<std::optional<QueuedTask>>> pop_by_session(TaskQueue q, std::string session_id) {
  co_return co_await q.db().run([&](db::Conn& c) { return db::task_queue::pop_by_session(c, session_id); });
}

asio::awaitable<Result<bool>> has_task_for_session(TaskQueue q, std::string session_id) {
  co_return co_await q.db().run([&](db::Conn& c) { return db::task_queue::has_task_for_session(c, session_id); });
}

asio::awaitable<Result<std::uint64_t>> delete_by_session(TaskQueue q, std::string session_id) {
  co_return co_await q.db().run([&](db::Conn& c) { return db::task_queue::delete_by_session(c, session_id); });
}

asio::awaitable<Result<std::int64_t>> count(TaskQueue q) {
  co_return co_await q.db().run([](db::Conn& c) { return db::task_queue::count(c); });
}

}  // namespace scheduler::queue
