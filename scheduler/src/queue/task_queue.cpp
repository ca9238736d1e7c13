#include "queue/task_queue.hpp"

#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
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

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t, std::uint64_t)>;

// The wake state of one session that has live tickets: its wake counter and
// its waiters asleep right now. Kept while a ticket of the session exists.
struct WakeSlot {
  std::string session_id;
  std::uint64_t wakes = 0;                        // guarded by Notifier::mu_
  std::size_t tickets = 0;                        // guarded by Notifier::mu_
  std::vector<std::shared_ptr<Channel>> waiters;  // guarded by Notifier::mu_: asleep now
};

// Wake counters plus the waiters asleep right now. A task queued for one
// session wakes only that session's waiters (and the waiters of no session):
// with a thousand workers long-polling, one enqueue costs one re-check, not a
// thousand. Each waiter owns a channel of capacity one, so a wake delivered
// before the waiter starts receiving is kept for it; a waiter is registered
// under the same lock that a wake takes, after re-checking the counters, so no
// wake can fall between the two.
class Notifier {
 public:
  WakeTicket ticket(const std::shared_ptr<Notifier>& self) {
    std::lock_guard lock(mu_);
    return WakeTicket(self, nullptr, WakeTicket::Seen{all_wakes_, any_wakes_});
  }

  WakeTicket ticket(const std::shared_ptr<Notifier>& self, std::string_view session_id) {
    std::lock_guard lock(mu_);
    auto found = slots_.find(session_id);
    std::shared_ptr<WakeSlot> slot;
    if (found != slots_.end()) {
      slot = found->second;
    } else {
      slot = std::make_shared<WakeSlot>();
      slot->session_id = std::string(session_id);
      slots_.emplace(slot->session_id, slot);
    }
    ++slot->tickets;
    return WakeTicket(self, slot, WakeTicket::Seen{all_wakes_, slot->wakes});
  }

  void release(const std::shared_ptr<WakeSlot>& slot) {
    std::lock_guard lock(mu_);
    if (--slot->tickets == 0) slots_.erase(slot->session_id);
  }

  void wake_all() {
    std::vector<std::shared_ptr<Channel>> woken;
    std::uint64_t all = 0;
    std::uint64_t any = 0;
    std::vector<std::pair<std::shared_ptr<Channel>, std::uint64_t>> of_sessions;
    {
      std::lock_guard lock(mu_);
      all = ++all_wakes_;
      any = ++any_wakes_;
      woken.swap(waiters_);
      for (auto& [id, slot] : slots_) {
        for (auto& channel : slot->waiters) of_sessions.emplace_back(std::move(channel), slot->wakes);
        slot->waiters.clear();
      }
    }
    // Outside the lock, so no completion ever runs while it is held.
    for (const auto& channel : woken) channel->try_send(boost::system::error_code{}, all, any);
    for (const auto& [channel, mine] : of_sessions) channel->try_send(boost::system::error_code{}, all, mine);
  }

  void wake_session(std::string_view session_id) {
    std::vector<std::shared_ptr<Channel>> woken;
    std::vector<std::shared_ptr<Channel>> of_session;
    std::uint64_t all = 0;
    std::uint64_t any = 0;
    std::uint64_t mine = 0;
    {
      std::lock_guard lock(mu_);
      all = all_wakes_;
      any = ++any_wakes_;
      woken.swap(waiters_);
      auto found = slots_.find(session_id);
      if (found != slots_.end()) {
        mine = ++found->second->wakes;
        of_session.swap(found->second->waiters);
      }
    }
    for (const auto& channel : woken) channel->try_send(boost::system::error_code{}, all, any);
    for (const auto& channel : of_session) channel->try_send(boost::system::error_code{}, all, mine);
  }

  // Waits for a wake after `seen`; on a wake `seen` becomes that wake's counters.
  asio::awaitable<bool> wait(const std::shared_ptr<WakeSlot>& slot, WakeTicket::Seen& seen,
                             std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    {
      std::lock_guard lock(mu_);
      const std::uint64_t mine = slot ? slot->wakes : any_wakes_;
      if (all_wakes_ != seen.all || mine != seen.mine) {
        seen = WakeTicket::Seen{all_wakes_, mine};
        co_return true;
      }
      (slot ? slot->waiters : waiters_).push_back(channel);
    }
    // Leaves the list however the wait ends, the coroutine's destruction included,
    // so a wake never posts to an executor that is gone.
    Registration registration{this, slot, channel};

    asio::steady_timer timer(executor, deadline);
    auto ended = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() != 0) co_return false;
    auto [ec, all, mine] = std::get<0>(ended);
    if (ec) co_return false;  // the waiting coroutine was cancelled
    seen = WakeTicket::Seen{all, mine};
    co_return true;
  }

 private:
  struct Registration {
    Notifier* notifier;
    std::shared_ptr<WakeSlot> slot;
    std::shared_ptr<Channel> channel;
    ~Registration() { notifier->forget(slot, channel); }
  };

  void forget(const std::shared_ptr<WakeSlot>& slot, const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(mu_);
    std::erase(slot ? slot->waiters : waiters_, channel);
  }

  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mu_;
  std::uint64_t all_wakes_ = 0;                    // guarded by mu_: wakes of every waiter
  std::uint64_t any_wakes_ = 0;                    // guarded by mu_: wakes of any kind
  std::vector<std::shared_ptr<Channel>> waiters_;  // guarded by mu_: waiters of no session, asleep now
  // guarded by mu_: the sessions that have live tickets
  std::unordered_map<std::string, std::shared_ptr<WakeSlot>, TransparentHash, std::equal_to<>> slots_;
};

WakeTicket::WakeTicket(WakeTicket&& other) noexcept
    : notifier_(std::move(other.notifier_)), slot_(std::move(other.slot_)), seen_(other.seen_) {}

WakeTicket::~WakeTicket() {
  if (notifier_ && slot_) notifier_->release(slot_);
}

asio::awaitable<bool> WakeTicket::wait(std::chrono::steady_clock::duration timeout) {
  co_return co_await wait_until(std::chrono::steady_clock::now() + timeout);
}

asio::awaitable<bool> WakeTicket::wait_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await notifier_->wait(slot_, seen_, deadline);
}

TaskQueue::TaskQueue(db::DbPool db) : db_(std::move(db)), notifier_(std::make_shared<Notifier>()) {}

WakeTicket wait_ticket(const TaskQueue& q) { return q.notifier_->ticket(q.notifier_); }

WakeTicket wait_ticket(const TaskQueue& q, std::string_view session_id) {
  return q.notifier_->ticket(q.notifier_, session_id);
}

void wake_waiters(const TaskQueue& q) { q.notifier_->wake_all(); }

Result<void> enqueue(const TaskQueue& q, db::Conn& c, std::string_view execution_id, std::string_view session_id,
                     const nlohmann::json& task_payload) {
  auto inserted = db::task_queue::enqueue(c, execution_id, session_id, task_payload);
  if (!inserted) return inserted;
  c.after_commit([notifier = q.notifier_, session = std::string(session_id)] { notifier->wake_session(session); });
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
