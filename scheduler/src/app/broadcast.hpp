#pragma once

// The application-wide event broadcast. Every operation that stores an event
// sends an `EventNotice` with the event's id; the worker-event intake sends
// notices that carry transient worker output. Each open event stream holds its
// own receiver.
//
// The channel keeps the last `capacity` notices. Sending never blocks: a slow
// receiver is overtaken, and its next receive reports how many notices it
// missed (`Lagged`) before continuing with the oldest one still kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace scheduler::app {

// Transient worker output (a partial text or thinking fragment), never stored.
struct EphemeralEvent {
  std::string session_id;
  nlohmann::json payload;  // the worker's message payload, as received
  std::int64_t msg_seq = 0;
};

struct EventNotice {
  std::string execution_id;
  std::int64_t event_id = 0;  // 0 when `ephemeral` is set
  std::optional<EphemeralEvent> ephemeral;
};

// The receiver was overtaken: `missed` notices are gone.
struct Lagged {
  std::uint64_t missed = 0;
};
// Every sender is gone and every kept notice was received.
struct Closed {};

using Received = std::variant<EventNotice, Lagged, Closed>;

namespace detail {
struct BroadcastState;
struct ReceiverNode;
}  // namespace detail

class EventReceiver;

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

  // A receiver that sees the notices sent from now on.
  EventReceiver subscribe() const;

  std::size_t receiver_count() const;

 private:
  explicit EventSender(std::shared_ptr<detail::BroadcastState> state);
  void release();

  std::shared_ptr<detail::BroadcastState> state_;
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

 private:
  friend class EventSender;
  EventReceiver(std::shared_ptr<detail::BroadcastState> state, std::unique_ptr<detail::ReceiverNode> node);
  void release();

  std::shared_ptr<detail::BroadcastState> state_;
  std::unique_ptr<detail::ReceiverNode> node_;
};

}  // namespace scheduler::app
