#include "app/connection_cap.hpp"

#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "support/log.hpp"

namespace scheduler::app {

namespace {
constexpr std::string_view log_target = "scheduler::app";
// A claim fails only when its connection went on meanwhile (took a request);
// the look is made again, a few times at most, before the newcomer is refused.
constexpr int kClaimAttempts = 4;
}  // namespace

CapSlot::Clock::rep CapSlot::slow_body_since(Clock::rep now, Clock::duration grace, std::size_t floor) const {
  const Clock::rep since = body_since_.load(std::memory_order_acquire);
  if (since == kNone || now - since < grace.count()) return kNone;
  const double seconds = std::chrono::duration<double>(Clock::duration(now - since)).count();
  const auto received = static_cast<double>(body_received_.load(std::memory_order_relaxed));
  return received < seconds * static_cast<double>(floor) ? since : kNone;
}

ConnectionCap::Admission ConnectionCap::admit(const std::shared_ptr<CapSlot>& slot) {
  Claim claim;
  bool admitted = true;
  bool warn = false;
  // What the cap saw when it refused, for a debug line.
  struct Seen {
    std::size_t held, leaving, waiting;
  };
  std::optional<Seen> refused;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Admission::Stopping;
    const std::size_t cap = options_.max_connections;
    if (cap != 0 && counted() >= cap) {
      warn = !std::exchange(at_cap_warned_, true);
      claim = claim_room();
      admitted = claim.slot != nullptr;
    }
    if (admitted) {
      serving_.push_back(slot);
      slot->place_ = std::prev(serving_.end());
      slot->roll_ = &serving_;
    } else if (log::enabled(log::Level::Debug, log_target)) {
      // What the cap saw: every connection it counts is at work on a request.
      refused = Seen{held(), leaving_, waiting_.size()};
    }
  }
  if (refused) {
    log::debug(log_target, "refused a new connection: none held can make room",
               {{"max_connections", options_.max_connections},
                {"held", refused->held},
                {"on_their_way_out", refused->leaving},
                {"waiting_by_design", refused->waiting}});
  }
  if (warn) {
    log::warn(log_target,
              "connection limit reached: closing the connections that wait longest for a request, and refusing "
              "new ones while none waits",
              {{"max_connections", options_.max_connections}});
  }
  if (claim.slot) call_on(std::move(claim));
  return admitted ? Admission::Admitted : Admission::Refused;
}

void ConnectionCap::remove(CapSlot& slot) {
  std::lock_guard lock(mu_);
  if (!slot.roll_) return;
  slot.roll_->erase(slot.place_);
  slot.roll_ = nullptr;
  if (slot.called_on_) --leaving_;
  // A new episode at the cap is worth a new warning once the crowd has thinned.
  if (at_cap_warned_ && counted() <= options_.max_connections / 2) at_cap_warned_ = false;
  if (stopping_ && held() == 0) drained_.trigger();
}

void ConnectionCap::begin_wait(CapSlot& slot) {
  std::lock_guard lock(mu_);
  if (slot.roll_ != &serving_ || slot.called_on_) return;
  waiting_.splice(waiting_.end(), serving_, slot.place_);
  slot.roll_ = &waiting_;
}

void ConnectionCap::end_wait(CapSlot& slot) {
  std::lock_guard lock(mu_);
  if (slot.roll_ != &waiting_) return;
  serving_.splice(serving_.end(), waiting_, slot.place_);
  slot.roll_ = &serving_;
}

void ConnectionCap::make_room() {
  Claim claim;
  {
    std::lock_guard lock(mu_);
    claim = claim_room();
  }
  if (claim.slot) call_on(std::move(claim));
}

std::vector<std::shared_ptr<CapSlot>> ConnectionCap::stop() {
  std::vector<std::shared_ptr<CapSlot>> live;
  std::lock_guard lock(mu_);
  if (stopping_) return live;
  stopping_ = true;
  for (const Roll* roll : {&serving_, &waiting_}) {
    for (const auto& weak : *roll) {
      if (auto slot = weak.lock()) live.push_back(std::move(slot));
    }
  }
  if (held() == 0) drained_.trigger();
  return live;
}

ConnectionCap::Claim ConnectionCap::claim_room() {
  using Clock = CapSlot::Clock;
  constexpr Clock::rep kNone = CapSlot::kNone;
  const auto body_grace = std::chrono::duration_cast<Clock::duration>(options_.slow_body_grace);
  const auto first_grace = std::chrono::duration_cast<Clock::duration>(options_.first_request_grace).count();
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const Clock::rep now = CapSlot::now();
    // The longest waiting of those that may be closed, and of the newcomers
    // that may yet be sending their first request.
    Claim ripe;
    Clock::rep ripe_since = kNone;
    Claim young;
    Clock::rep young_since = kNone;
    for (const auto& weak : serving_) {
      auto slot = weak.lock();
      if (!slot || slot->called_on_) continue;
      Clock::rep since = slot->idle_since_.load(std::memory_order_acquire);
      if (since != kNone) {
        if (slot->fresh_.load(std::memory_order_relaxed) && now - since < first_grace) {
          if (since < young_since) {
            young = Claim{std::move(slot), CapSlot::Call::Idle};
            young_since = since;
          }
        } else if (since < ripe_since) {
          ripe = Claim{std::move(slot), CapSlot::Call::Idle};
          ripe_since = since;
        }
        continue;
      }
      since = slot->slow_body_since(now, body_grace, options_.slow_body_floor);
      if (since < ripe_since) {
        ripe = Claim{std::move(slot), CapSlot::Call::SlowBody};
        ripe_since = since;
      }
    }
    Claim pick = std::move(ripe);
    Clock::rep pick_since = ripe_since;
    if (!pick.slot) {
      Claim waiter = claim_waiting();
      if (waiter.slot) return waiter;
      pick = std::move(young);
      pick_since = young_since;
    }
    if (!pick.slot) return {};
    // Claimed only if it still waits, or still reads the same body: a
    // connection that took its request since is left to answer it, and no
    // connection is claimed twice.
    auto& since = pick.call == CapSlot::Call::SlowBody ? pick.slot->body_since_ : pick.slot->idle_since_;
    if (since.compare_exchange_strong(pick_since, kNone, std::memory_order_acq_rel)) {
      mark_called_on(*pick.slot);
      return pick;
    }
  }
  return {};
}

ConnectionCap::Claim ConnectionCap::claim_waiting() {
  // Back among those serving until it ends, as one that has given its slot.
  while (!waiting_.empty()) {
    auto slot = waiting_.front().lock();
    if (!slot) {
      waiting_.pop_front();
      continue;
    }
    serving_.splice(serving_.end(), waiting_, slot->place_);
    slot->roll_ = &serving_;
    mark_called_on(*slot);
    return Claim{std::move(slot), CapSlot::Call::Waiting};
  }
  return {};
}

void ConnectionCap::mark_called_on(CapSlot& slot) {
  slot.called_on_ = true;
  ++leaving_;
}

void ConnectionCap::call_on(Claim claim) { claim.slot->call_on(claim.call); }

}  // namespace scheduler::app
