#pragma once

// The task queue handle: the task_queue table behind the process's pool, plus
// the notifier that wakes workers' long-polls when there is something new to
// look at. Copies are cheap and share one notifier.
//
// A waiter takes its ticket before it looks at the queue, then waits on it:
//
//   auto ticket = queue::wait_ticket(q, session_id);
//   ... read the session, queue::has_task_for_session ...
//   bool woken = co_await ticket.wait(std::chrono::seconds(30));
//
// A wake between the look and the wait still ends the wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/task_queue.hpp"
#include "support/error.hpp"

namespace scheduler::queue {

using db::task_queue::QueuedTask;

class Notifier;
struct WakeSlot;
class TaskQueue;

// Releases its holder at the first wake after the ticket was taken. A ticket
// for a session is woken by the wakes that concern that session (a task
// queued for it) and by every wake of all waiters; a ticket for no session by
// every wake. Move-only: a session's ticket keeps that session's wake slot.
class WakeTicket {
 public:
  WakeTicket(WakeTicket&& other) noexcept;
  WakeTicket& operator=(WakeTicket&&) = delete;
  WakeTicket(const WakeTicket&) = delete;
  WakeTicket& operator=(const WakeTicket&) = delete;
  ~WakeTicket();

  // True when woken (at once if a wake already happened since the ticket was
  // taken), false when the time-out passed or the waiting coroutine was
  // cancelled. After a wake the ticket counts from that wake: waiting on it
  // again waits for a later one.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout);
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend class Notifier;
  struct Seen {
    std::uint64_t all = 0;   // wakes of every waiter
    std::uint64_t mine = 0;  // wakes of this ticket's session (any wake for a ticket of no session)
  };
  WakeTicket(std::shared_ptr<Notifier> notifier, std::shared_ptr<WakeSlot> slot, Seen seen)
      : notifier_(std::move(notifier)), slot_(std::move(slot)), seen_(seen) {}

  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<WakeSlot> slot_;  // the session's slot; null for a ticket of no session
  Seen seen_;
};

class TaskQueue {
 public:
  explicit TaskQueue(db::DbPool db);

  const db::DbPool& db() const { return db_; }

 private:
  friend WakeTicket wait_ticket(const TaskQueue& q);
  friend WakeTicket wait_ticket(const TaskQueue& q, std::string_view session_id);
  friend void wake_waiters(const TaskQueue& q);
  friend Result<void> enqueue(const TaskQueue& q, db::Conn& c, std::string_view execution_id,
                              std::string_view session_id, const nlohmann::json& task_payload);

  db::DbPool db_;
  std::shared_ptr<Notifier> notifier_;
};

// Queues a task for a session and wakes the waiters of that session (and the
// tickets of no session) once the row is visible:
// at once on a plain connection, when the caller's transaction commits inside
// one (nobody is woken if it rolls back). Errors as db::task_queue::enqueue.
Result<void> enqueue(const TaskQueue& q, db::Conn& c, std::string_view execution_id, std::string_view session_id,
                     const nlohmann::json& task_payload);

// The operations on a connection the caller holds; see db::task_queue.
Result<std::optional<QueuedTask>> pop_by_session(const TaskQueue& q, db::Conn& c, std::string_view session_id);
Result<bool> has_task_for_session(const TaskQueue& q, db::Conn& c, std::string_view session_id);
Result<std::uint64_t> delete_by_session(const TaskQueue& q, db::Conn& c, std::string_view session_id);
Result<std::int64_t> count(const TaskQueue& q, db::Conn& c);

// The same operations, each on a connection of the queue's own pool.
boost::asio::awaitable<Result<void>> enqueue(TaskQueue q, std::string execution_id, std::string session_id,
                                             nlohmann::json task_payload);
boost::asio::awaitable<Result<std::optional<QueuedTask>>> pop_by_session(TaskQueue q, std::string session_id);
boost::asio::awaitable<Result<bool>> has_task_for_session(TaskQueue q, std::string session_id);
boost::asio::awaitable<Result<std::uint64_t>> delete_by_session(TaskQueue q, std::string session_id);
boost::asio::awaitable<Result<std::int64_t>> count(TaskQueue q);

// A ticket for the next wake of any kind. Never blocks.
WakeTicket wait_ticket(const TaskQueue& q);
// A ticket for the next wake that concerns the session: a task queued for it
// through enqueue, or a wake of all waiters. Never blocks.
WakeTicket wait_ticket(const TaskQueue& q, std::string_view session_id);

// Wakes every current waiter and every ticket taken so far; nothing is kept
// for tickets taken later. Thread-safe, never blocks.
void wake_waiters(const TaskQueue& q);

}  // namespace scheduler::queue
