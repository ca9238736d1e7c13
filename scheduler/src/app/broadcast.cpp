#include "app/broadcast.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scheduler::app {

namespace asio = boost::asio;

namespace detail {

struct ReceiverNode {
  std::uint64_t next = 0;         // sequence number of the next notice to receive
  std::unique_ptr<Doorbell> bell;  // made by the first wait, on the waiter's executor
  std::string execution_id;       // the only execution it hears; empty: all of them
  // Notices of other executions are passed over.
  bool hears(const EventNotice& notice) const { return execution_id.empty() || notice.execution_id == execution_id; }
};

// An event being written (see EventWrite).
struct OpenWrite {
  std::uint64_t token = 0;  // the clock when the write began
  std::uint64_t inserted = std::numeric_limits<std::uint64_t>::max();  // the clock once its INSERT returned
  std::string execution_id;
  // The smallest id the event can have: its id once inserted; before that,
  // one above every id inserted before the write began (ids only grow).
  std::int64_t lowest_id = 0;
  bool held = false;  // a horizon stopped below it (see EventSender::horizon)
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
  // Few at a time: the writes of one transaction or one group commit.
  std::vector<OpenWrite> writes;  // guarded by mu
  std::uint64_t clock = 0;        // guarded by mu: orders the writes' beginnings and inserts
  std::int64_t max_inserted_id = 0;  // guarded by mu: the largest id a tracked write inserted

  // REQUIRES: mu held.
  std::optional<Received> poll(ReceiverNode& node) {
    const std::uint64_t capacity = ring.size();
    if (tail - node.next > capacity) {
      const std::uint64_t oldest = tail - capacity;
      Lagged lagged{oldest - node.next};
      node.next = oldest;
      return Received(lagged);
    }
    while (node.next < tail) {
      const EventNotice& notice = ring[node.next % capacity];
      ++node.next;
      if (node.hears(notice)) return Received(notice);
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

  // REQUIRES: mu held, receivers not empty.
  void push(EventNotice notice) {
    for (ReceiverNode* r : receivers) {
      if (r->hears(notice)) {
        if (r->bell) app::ring(*r->bell);
      } else if (r->next == tail) {
        // Caught up and not concerned: it would receive this notice only to
        // pass it over, so it is passed over without a wake-up.
        ++r->next;
      }
    }
    ring[tail % ring.size()] = std::move(notice);
    ++tail;
  }

  // Closes a write and returns it, if it was open.
  // REQUIRES: mu held.
  std::optional<OpenWrite> close(std::uint64_t token) {
    auto it = std::find_if(writes.begin(), writes.end(), [&](const OpenWrite& w) { return w.token == token; });
    if (it == writes.end()) return std::nullopt;
    OpenWrite closed = std::move(*it);
    writes.erase(it);
    return closed;
  }

  // Whether the notice of a write just closed is in order (see EventSender::send).
  // REQUIRES: mu held.
  bool in_order(const OpenWrite& closed) const {
    if (closed.inserted == std::numeric_limits<std::uint64_t>::max()) return false;
    return std::none_of(writes.begin(), writes.end(), [&](const OpenWrite& w) {
      return w.token < closed.inserted && w.execution_id == closed.execution_id;
    });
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
  notice.in_order = false;
  notice.from_write = false;
  std::lock_guard lock(state_->mu);
  if (state_->receivers.empty()) return 0;
  state_->push(std::move(notice));
  return state_->receivers.size();
}

EventWrite EventSender::begin_write(std::string execution_id) const {
  std::lock_guard lock(state_->mu);
  const std::uint64_t token = ++state_->clock;
  state_->writes.push_back(
      {.token = token, .execution_id = std::move(execution_id), .lowest_id = state_->max_inserted_id + 1});
  return EventWrite(state_, token);
}

std::size_t EventSender::send(EventNotice notice, EventWrite write) const {
  assert(write.state_ == state_);
  std::lock_guard lock(state_->mu);
  // Closed and sent in one step: a write that sees this one closed also sees
  // its notice ahead of its own in the ring.
  const auto closed = state_->close(write.token_);
  notice.in_order = closed && state_->in_order(*closed);
  notice.from_write = closed.has_value();
  write.state_.reset();
  if (state_->receivers.empty()) return 0;
  state_->push(std::move(notice));
  return state_->receivers.size();
}

EventReceiver EventSender::subscribe() const { return subscribe(std::string()); }

EventReceiver EventSender::subscribe(std::string execution_id) const {
  auto node = std::make_unique<detail::ReceiverNode>();
  node->execution_id = std::move(execution_id);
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

Horizon EventReceiver::horizon(std::string_view execution_id) const {
  std::lock_guard lock(state_->mu);
  Horizon horizon{.under_way = std::nullopt, .given = state_->max_inserted_id};
  detail::OpenWrite* lowest = nullptr;
  for (detail::OpenWrite& w : state_->writes) {
    if (w.execution_id == execution_id && (lowest == nullptr || w.lowest_id < lowest->lowest_id)) lowest = &w;
  }
  if (lowest == nullptr) return horizon;
  lowest->held = true;
  horizon.under_way = lowest->lowest_id;
  return horizon;
}

bool EventSender::heard(std::string_view execution_id) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->receivers.begin(), state_->receivers.end(), [&](const detail::ReceiverNode* r) {
    return r->execution_id.empty() || r->execution_id == execution_id;
  });
}

EventWrite::EventWrite(std::shared_ptr<detail::BroadcastState> state, std::uint64_t token)
    : state_(std::move(state)), token_(token) {}

EventWrite::EventWrite(EventWrite&& other) noexcept
    : state_(std::move(other.state_)), token_(other.token_) {}

EventWrite& EventWrite::operator=(EventWrite&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    token_ = other.token_;
  }
  return *this;
}

EventWrite::~EventWrite() { release(); }

void EventWrite::inserted(std::int64_t id) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->max_inserted_id = std::max(state_->max_inserted_id, id);
  for (detail::OpenWrite& w : state_->writes) {
    if (w.token != token_) continue;
    w.inserted = ++state_->clock;
    w.lowest_id = id;
  }
}

void EventWrite::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    const auto closed = state_->close(token_);
    // A read of the execution stopped below this write and waits for its
    // notice, which will not come: wake the streams to read again.
    if (closed && closed->held && !state_->receivers.empty()) {
      state_->push(EventNotice{
          .execution_id = closed->execution_id, .event_id = 0, .ephemeral = std::nullopt, .from_write = true});
    }
  }
  state_.reset();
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

Doorbell& EventReceiver::doorbell(const asio::any_io_executor& executor) {
  std::lock_guard lock(state_->mu);
  if (!node_->bell) node_->bell = std::make_unique<Doorbell>(executor, 1);
  return *node_->bell;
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
