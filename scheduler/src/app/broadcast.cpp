#include "app/broadcast.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/doorbell.hpp"

namespace scheduler::app {

namespace asio = boost::asio;

namespace detail {

struct ReceiverNode {
  std::uint64_t next = 0;         // sequence number of the next notice to receive
  std::unique_ptr<Doorbell> bell;  // made by the first wait, on the waiter's executor
};

struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::mutex mu;
  // Notice with sequence number s sits at ring[s % ring.size()]; the kept ones
  // are those from max(0, tail - size) up to tail.
  std::vector<EventNotice> ring;        // guarded by mu
  std::uint64_t tail = 0;               // guarded by mu: sequence number of the next send
  std::size_t senders = 1;              // guarded by mu
  std::vector<ReceiverNode*> receivers;  // guarded by mu

  // REQUIRES: mu held.
  std::optional<Received> poll(ReceiverNode& node) {
    const std::uint64_t capacity = ring.size();
    if (tail - node.next > capacity) {
      const std::uint64_t oldest = tail - capacity;
      Lagged lagged{oldest - node.next};
      node.next = oldest;
      return Received(lagged);
    }
    if (node.next < tail) {
      const EventNotice& notice = ring[node.next % capacity];
      ++node.next;
      return Received(notice);
    }
    if (senders == 0) return Received(Closed{});
    return std::nullopt;
  }

  // REQUIRES: mu held.
  void ring_all() {
    for (ReceiverNode* r : receivers) {
      if (r->bell) app::ring(*r->bell);
    }
  }
};

}  // namespace detail

EventSender EventSender::channel(std::size_t capacity) {
  return EventSender(std::make_shared<detail::BroadcastState>(std::max<std::size_t>(capacity, 1)));
}

EventSender::EventSender(std::shared_ptr<detail::BroadcastState> state) : state_(std::move(state)) {}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->ring_all();
  }
  state_.reset();
}

std::size_t EventSender::send(EventNotice notice) const {
  std::lock_guard lock(state_->mu);
  if (state_->receivers.empty()) return 0;
  state_->ring[state_->tail % state_->ring.size()] = std::move(notice);
  ++state_->tail;
  state_->ring_all();
  return state_->receivers.size();
}

EventReceiver EventSender::subscribe() const {
  auto node = std::make_unique<detail::ReceiverNode>();
  {
    std::lock_guard lock(state_->mu);
    node->next = state_->tail;
    state_->receivers.push_back(node.get());
  }
  return EventReceiver(state_, std::move(node));
}

std::size_t EventSender::receiver_count() const {
  std::lock_guard lock(state_->mu);
  return state_->receivers.size();
}

EventReceiver::EventReceiver(std::shared_ptr<detail::BroadcastState> state, std::unique_ptr<detail::ReceiverNode> node)
    : state_(std::move(state)), node_(std::move(node)) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept = default;

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
  if (!state_ || !node_) return;
  {
    std::lock_guard lock(state_->mu);
    std::erase(state_->receivers, node_.get());
  }
  node_.reset();
  state_.reset();
}

std::optional<Received> EventReceiver::try_recv() {
  std::lock_guard lock(state_->mu);
  return state_->poll(*node_);
}

asio::awaitable<Received> EventReceiver::recv() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (auto got = state_->poll(*node_)) co_return std::move(*got);
      if (!node_->bell) node_->bell = std::make_unique<Doorbell>(executor, 1);
    }
    // Any send or close after the look above rings the bell, so nothing is missed;
    // a stale ring only costs one more look.
    co_await node_->bell->async_receive(asio::use_awaitable);
  }
}

}  // namespace scheduler::app
