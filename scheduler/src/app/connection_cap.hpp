#pragma once

// The server's roll of connections and the connection cap: who is held, and
// who makes room for a newcomer once the cap is reached.
//
// A connection is closed to make room only while it waits between requests,
// or while its request body trickles in below the floor rate; never between
// taking a request and writing its answer. The claim is settled by one atomic
// swap on each side: the cap claims a connection only by swapping out the
// moment it began to wait (or to read its body), and the connection takes a
// request only by swapping that moment out itself. A request whose head (or
// body) came in while the cap claimed its connection is therefore not run at
// all, and one that is run is never claimed.
//
// Who goes first, at the cap:
//   1. the connection that has waited longest for a request (or read a body
//      below the floor), leaving aside newcomers that have had no time yet to
//      send their first request;
//   2. else a connection that waits by design (an event stream, a long-poll),
//      the one that began to wait first; it is called on rather than closed
//      (see CapSlot::call_on);
//   3. else the newcomer that has waited longest for its first request;
//   4. else none: the new connection is refused.
//
// A connection called on has given its slot to the newcomer at once: it is
// held until it ends, but no longer counts against the cap. Were it counted,
// the next newcomer would call on another connection for a slot already
// given. A long-poll called on is answered, and its worker polls again on a
// new connection: a newcomer that, counting the one still on its way out,
// called on the next long-poll, and so on, until every long-poll was called
// on and still finishing its answer, and a request found no room at all. The
// connections held stay below the cap plus those on their way out, which
// end at once (closed), after one answer (a long-poll) or within the
// give-way limit (a stream).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "app/signal.hpp"

namespace scheduler::app {

struct CapOptions {
  // 0: no cap.
  std::size_t max_connections = 0;
  // A body that has come slower than `slow_body_floor` bytes per second
  // since it began, once `slow_body_grace` has passed, may be closed.
  std::chrono::milliseconds slow_body_grace{5'000};
  std::size_t slow_body_floor = 1024;
  // How long a new connection may take to send its first request before it
  // counts as idle while a connection that waits by design could give way.
  std::chrono::milliseconds first_request_grace{1'000};
};

// What the cap knows of one connection. The connection's own strand calls
// the wait_/take_ methods; the cap reads the atomics from any thread.
class CapSlot {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Call { Idle, SlowBody, Waiting };

  virtual ~CapSlot() = default;

  // The connection waits for a request head from now on.
  void wait_for_request() { idle_since_.store(now(), std::memory_order_release); }
  // The head has come. False when the cap claimed the connection while it
  // came: the connection is then to be closed, its request not run.
  bool take_request() {
    fresh_.store(false, std::memory_order_relaxed);
    return idle_since_.exchange(kNone, std::memory_order_acq_rel) != kNone;
  }

  // The connection reads a request body from now on; `bytes` more of it came.
  void begin_body() {
    body_received_.store(0, std::memory_order_relaxed);
    body_since_.store(now(), std::memory_order_release);
  }
  void body_progress(std::size_t bytes) {
    body_received_.store(body_received_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }
  // The body is read (or failed). False when the cap claimed the connection
  // meanwhile, as take_request().
  bool take_body() { return body_since_.exchange(kNone, std::memory_order_acq_rel) != kNone; }

  // The cap calls on the connection to make room; from any thread, so the
  // connection deals with it on its own strand. Idle and SlowBody: close it
  // unless it has gone on since (take_request/take_body then fail anyway).
  // Waiting: end the stream, or answer the waiting request at once.
  virtual void call_on(Call call) = 0;

 private:
  friend class ConnectionCap;
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  static Clock::rep now() { return Clock::now().time_since_epoch().count(); }

  // Since when the body being read has fallen below `floor` bytes per second
  // after `grace`; else kNone.
  Clock::rep slow_body_since(Clock::rep now, Clock::duration grace, std::size_t floor) const;

  std::atomic<Clock::rep> idle_since_{kNone};
  std::atomic<bool> fresh_{true};  // no request taken yet
  std::atomic<Clock::rep> body_since_{kNone};
  std::atomic<std::uint64_t> body_received_{0};

  // Guarded by the cap's mutex: the roll the connection is on, its place
  // there, and whether it has been called on to make room (it then waits by
  // design no more, and no longer counts against the cap).
  std::list<std::weak_ptr<CapSlot>>* roll_ = nullptr;
  std::list<std::weak_ptr<CapSlot>>::iterator place_;
  bool called_on_ = false;
};

class ConnectionCap {
 public:
  explicit ConnectionCap(CapOptions options) : options_(options) {}
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  enum class Admission { Admitted, Refused, Stopping };
  // Holds a new connection, making room at the cap; a WARN says so once per
  // episode.
  Admission admit(const std::shared_ptr<CapSlot>& slot);
  // The connection ends.
  void remove(CapSlot& slot);

  // The connection starts, or stops, waiting by design.
  void begin_wait(CapSlot& slot);
  void end_wait(CapSlot& slot);

  // Frees a descriptor when accepting failed for want of one.
  void make_room();

  // Admits no more; the connections held now (empty when already stopping).
  std::vector<std::shared_ptr<CapSlot>> stop();
  // Completes once stopping and no connection is left.
  Signal& drained() { return drained_; }

 private:
  using Roll = std::list<std::weak_ptr<CapSlot>>;
  struct Claim {
    std::shared_ptr<CapSlot> slot;
    CapSlot::Call call = CapSlot::Call::Idle;
  };

  // REQUIRES: mu_ held.
  std::size_t held() const { return serving_.size() + waiting_.size(); }
  std::size_t counted() const { return held() - leaving_; }
  Claim claim_room();
  Claim claim_waiting();
  void mark_called_on(CapSlot& slot);
  static void call_on(Claim claim);

  const CapOptions options_;
  std::mutex mu_;
  bool stopping_ = false;       // guarded by mu_
  // Every connection is on one of two rolls. Those that wait by design are
  // kept apart, in the order they began to wait, so that the longest waiting
  // is the head and a crowd of them is not walked at every accept.
  Roll serving_;                // guarded by mu_
  Roll waiting_;                // guarded by mu_
  std::size_t leaving_ = 0;     // guarded by mu_: held, called on to make room
  bool at_cap_warned_ = false;  // guarded by mu_
  Signal drained_;
};

}  // namespace scheduler::app
