#pragma once

// The application-wide event broadcast. Every operation that stores an event
// sends an `EventNotice` with the event's id; the worker-event intake sends
// notices that carry transient worker output. Each open event stream holds its
// own receiver.
//
// The channel keeps the last `capacity` notices. Sending never blocks: a slow
// receiver is overtaken, and its next receive reports how many notices it
// missed (`Lagged`) before continuing with the oldest one still kept.
//
// A notice of a stored event carries the stored row, so an event stream that
// has sent everything before it can relay it without reading the table. What
// "everything before it" means is settled here: PostgreSQL hands out ids from
// a sequence and transactions commit in any order, so an event with a smaller
// id may become visible after one with a larger id. The channel therefore
// tracks the writes of events that are under way (`begin_write`): it marks a
// notice `in_order` only when no write of the same execution that could hold
// a smaller id was still open when it was sent, and it tells a reader of the
// table how far it may read (`horizon`) without passing over an event that
// is yet to commit: below the writes under way, and, when none is, no
// further than the ids already handed out (a write that begins while the
// read runs may take a smaller id than another that commits before the
// read's snapshot).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/doorbell.hpp"
#include "db/events.hpp"

namespace scheduler::app {

// Transient worker output (a partial text or thinking fragment), never stored.
struct EphemeralEvent {
  std::string session_id;
  nlohmann::json payload;  // the worker's message payload, as received
  std::int64_t msg_seq = 0;
};

// A stored event as its notice carries it, shared by every receiver: the row,
// and the row as an event stream writes it, rendered by the first stream that
// needs it and reused by the others.
class StoredEvent {
 public:
  explicit StoredEvent(db::Event row) : row_(std::move(row)) {}

  const db::Event& row() const { return row_; }

  // What `render(row, out)` appends to an empty text; it runs once per event.
  template <class Render>
  const std::string& text(Render&& render) const {
    std::call_once(rendered_, [&] { render(row_, text_); });
    return text_;
  }

 private:
  db::Event row_;
  mutable std::once_flag rendered_;
  mutable std::string text_;  // written once, under rendered_
};

struct EventNotice {
  std::string execution_id;
  std::int64_t event_id = 0;  // 0 when `ephemeral` is set
  std::optional<EphemeralEvent> ephemeral;
  // The stored event itself, when the sender had its row.
  std::shared_ptr<const StoredEvent> stored;
  // Set by the channel (see send with an EventWrite): every event of this
  // execution with a smaller id that will ever be visible was announced
  // before this notice.
  bool in_order = false;
  // Set by the channel: the notice closes a write, whose id the channel knew
  // of before the notice came (see EventReceiver::horizon).
  bool from_write = false;
};

// The receiver was overtaken: `missed` notices are gone.
struct Lagged {
  std::uint64_t missed = 0;
};
// Every sender is gone and every kept notice was received.
struct Closed {};

using Received = std::variant<EventNotice, Lagged, Closed>;

// How far a read of one execution's events may go (see EventReceiver::horizon).
struct Horizon {
  // The lowest id that a write of the execution still open has or may get;
  // nothing when none is open.
  std::optional<std::int64_t> under_way;
  // The largest id any write had been given (0 before any): a write that
  // begins from now on gets a larger one.
  std::int64_t given = 0;
};

namespace detail {
struct BroadcastState;
struct ReceiverNode;
}  // namespace detail

class EventReceiver;
class EventWrite;

// The sending side. Copies share one channel; it closes when the last copy goes.
class EventSender {
 public:
  static constexpr std::size_t default_capacity = 256;

  // A new channel keeping the last `capacity` notices (at least 1).
  static EventSender channel(std::size_t capacity = default_capacity);

  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Hands the notice to every current receiver and returns how many there are.
  // With none, the notice is dropped and 0 returned; callers ignore that.
  std::size_t send(EventNotice notice) const;

  // Opens the write of one event of `execution_id`. Call it before the
  // INSERT that gives the event its id, mark the write `inserted` once that
  // returns, and close it with the send below (after the commit) or by
  // dropping it (the write was rolled back).
  EventWrite begin_write(std::string execution_id) const;

  // As send(notice), and closes `write`. The notice is marked `in_order` when
  // the write was marked inserted and no other open write of the same
  // execution began before that mark: a write begun later gets a larger id.
  std::size_t send(EventNotice notice, EventWrite write) const;

  // A receiver that sees the notices sent from now on.
  EventReceiver subscribe() const;
  // As subscribe(), but seeing only the notices of one execution: the others
  // pass it by without waking it. Lag is counted as for any receiver (a
  // receiver that is busy while more than `capacity` notices of any
  // execution are sent has lagged).
  EventReceiver subscribe(std::string execution_id) const;

  std::size_t receiver_count() const;
  // Whether some receiver now hears the notices of `execution_id`.
  bool heard(std::string_view execution_id) const;

 private:
  explicit EventSender(std::shared_ptr<detail::BroadcastState> state);
  void release();

  std::shared_ptr<detail::BroadcastState> state_;
};

// The write of one event, from before its INSERT until its notice is sent
// or the write is abandoned. Move-only; dropping it closes it.
class EventWrite {
 public:
  EventWrite(EventWrite&& other) noexcept;
  EventWrite& operator=(EventWrite&& other) noexcept;
  EventWrite(const EventWrite&) = delete;
  EventWrite& operator=(const EventWrite&) = delete;
  ~EventWrite();

  // The INSERT has returned the event's id.
  void inserted(std::int64_t id);

 private:
  friend class EventSender;
  EventWrite(std::shared_ptr<detail::BroadcastState> state, std::uint64_t token);
  void release();

  std::shared_ptr<detail::BroadcastState> state_;
  std::uint64_t token_ = 0;
};

// One subscriber. Not thread-safe: one coroutine receives at a time.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next notice, a lag report, or Closed; waits while there is nothing.
  boost::asio::awaitable<Received> recv();

  // As recv(), but answers nothing instead of waiting.
  std::optional<Received> try_recv();

  // The doorbell that every notice this receiver hears, and the channel's
  // close, ring; made on `executor` by the first call (or the first wait).
  // It carries no data, so its owner may ring it for wake-ups of its own and
  // wait for all of them at once, then learn from try_recv what came.
  Doorbell& doorbell(const boost::asio::any_io_executor& executor);

  // How far a read of an execution's events, made after this call, may go.
  // With a write of the execution under way: below `under_way`; every event
  // with a smaller id is visible or will never be, while that write may
  // still commit one at or above it. Each write that sets this limit
  // announces its end: its notice, or, when it is abandoned, a notice
  // without an event (id 0). With none under way: up to `given`, and to the
  // ids the reader saw in the table before this call, which cover events
  // stored without a write (announced by notices not `from_write`); a write
  // that begins meanwhile gets a larger id, which may become visible ahead
  // of a smaller one and is left to its notice.
  Horizon horizon(std::string_view execution_id) const;

 private:
  friend class EventSender;
  EventReceiver(std::shared_ptr<detail::BroadcastState> state, std::unique_ptr<detail::ReceiverNode> node);
  void release();

  std::shared_ptr<detail::BroadcastState> state_;
  std::unique_ptr<detail::ReceiverNode> node_;
};

}  // namespace scheduler::app
