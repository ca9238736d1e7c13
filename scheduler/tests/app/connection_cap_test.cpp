// The cap's bookkeeping on its own, step by step: which connection is called
// on for each newcomer, and when a newcomer is refused. Connections here are
// stand-ins that note the calls they get; the real server's connections act on
// them (see server_test.cpp and the integration tests).

#include "app/connection_cap.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using scheduler::app::CapOptions;
using scheduler::app::CapSlot;
using scheduler::app::ConnectionCap;
using Admission = ConnectionCap::Admission;
using Call = CapSlot::Call;

class NotedSlot final : public CapSlot {
 public:
  void call_on(Call call) override { calls.push_back(call); }
  std::vector<Call> calls;
};

class CapSteps : public ::testing::Test {
 protected:
  explicit CapSteps(std::size_t cap = 2) : cap_(CapOptions{.max_connections = cap}) {}

  // A connection at work on a request: not to be closed for a newcomer.
  std::shared_ptr<NotedSlot> busy() {
    auto slot = std::make_shared<NotedSlot>();
    EXPECT_EQ(cap_.admit(slot), Admission::Admitted);
    slot->wait_for_request();
    EXPECT_TRUE(slot->take_request());
    return slot;
  }
  // A connection whose request waits by design (a long-poll, a stream).
  std::shared_ptr<NotedSlot> waiting() {
    auto slot = busy();
    cap_.begin_wait(*slot);
    return slot;
  }
  // A newcomer that connects and at once sends a request it is served.
  std::pair<Admission, std::shared_ptr<NotedSlot>> newcomer() {
    auto slot = std::make_shared<NotedSlot>();
    const Admission admission = cap_.admit(slot);
    if (admission == Admission::Admitted) {
      slot->wait_for_request();
      EXPECT_TRUE(slot->take_request());
    }
    return {admission, slot};
  }

  ConnectionCap cap_;
};

// Long-polls at the cap, slow to finish the answer they give when called on
// (their worker's next poll then comes on a new connection): each newcomer
// calls on one of them only when the slots not already given are full, so a
// long-poll's own next poll does not call on the next long-poll, and a
// request is refused only when every connection left is at work.
TEST_F(CapSteps, ASlotGivenUpIsNotGivenAgain) {
  auto first = waiting();
  auto second = waiting();

  // A health check takes the first long-poll's slot.
  auto [health, health_slot] = newcomer();
  ASSERT_EQ(health, Admission::Admitted);
  EXPECT_EQ(first->calls, std::vector<Call>{Call::Waiting});
  cap_.remove(*health_slot);

  // The first long-poll's worker polls again while its old connection still
  // finishes its answer: the slot given for it is free, nobody is called on.
  auto [again, again_slot] = newcomer();
  ASSERT_EQ(again, Admission::Admitted);
  EXPECT_TRUE(second->calls.empty());
  cap_.begin_wait(*again_slot);

  // Two requests at work: each takes a long-poll's slot, the longest waiting
  // first.
  auto [one, one_slot] = newcomer();
  ASSERT_EQ(one, Admission::Admitted);
  EXPECT_EQ(second->calls, std::vector<Call>{Call::Waiting});
  auto [two, two_slot] = newcomer();
  ASSERT_EQ(two, Admission::Admitted);
  EXPECT_EQ(again_slot->calls, std::vector<Call>{Call::Waiting});

  // Only requests at work count now, and connections on their way out:
  // there is nothing left to give way.
  auto [three, three_slot] = newcomer();
  EXPECT_EQ(three, Admission::Refused);
  EXPECT_TRUE(one_slot->calls.empty());
  EXPECT_TRUE(two_slot->calls.empty());

  // A connection that ends frees its slot; one on its way out has freed it.
  cap_.remove(*first);
  auto [still, still_slot] = newcomer();
  EXPECT_EQ(still, Admission::Refused);
  cap_.remove(*one_slot);
  auto [four, four_slot] = newcomer();
  EXPECT_EQ(four, Admission::Admitted);
}

// A connection closed to make room has given its slot as well: the next
// newcomer does not close another for it.
TEST_F(CapSteps, AnIdleConnectionClosedForANewcomerIsClosedOnce) {
  auto at_work = busy();
  auto idle = std::make_shared<NotedSlot>();
  ASSERT_EQ(cap_.admit(idle), Admission::Admitted);
  idle->wait_for_request();
  ASSERT_TRUE(idle->take_request());
  idle->wait_for_request();  // answered; waits for the next request

  auto [newcomer_one, one] = newcomer();
  ASSERT_EQ(newcomer_one, Admission::Admitted);
  EXPECT_EQ(idle->calls, std::vector<Call>{Call::Idle});
  // Claimed, it may not take the request that comes next.
  EXPECT_FALSE(idle->take_request());

  // Two at work: the closed connection, not yet gone, is not called on
  // again and holds no slot.
  auto [newcomer_two, two] = newcomer();
  EXPECT_EQ(newcomer_two, Admission::Refused);
  EXPECT_EQ(idle->calls, std::vector<Call>{Call::Idle});
  cap_.remove(*one);
  auto [newcomer_three, three] = newcomer();
  EXPECT_EQ(newcomer_three, Admission::Admitted);
  EXPECT_EQ(idle->calls, std::vector<Call>{Call::Idle});
}

// A stop waits for every connection held, those on their way out included.
TEST_F(CapSteps, AStopIsDrainedOnlyOnceConnectionsOnTheirWayOutHaveEnded) {
  auto polling = waiting();
  auto at_work = busy();
  auto [health, health_slot] = newcomer();
  ASSERT_EQ(health, Admission::Admitted);
  ASSERT_EQ(polling->calls, std::vector<Call>{Call::Waiting});

  EXPECT_EQ(cap_.stop().size(), 3u);
  cap_.remove(*at_work);
  cap_.remove(*health_slot);
  EXPECT_FALSE(cap_.drained().triggered());
  cap_.remove(*polling);
  EXPECT_TRUE(cap_.drained().triggered());
}

}  // namespace
