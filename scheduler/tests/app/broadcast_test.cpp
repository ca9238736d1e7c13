#include "app/broadcast.hpp"

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/signal.hpp"

namespace {

namespace asio = boost::asio;
using scheduler::app::Closed;
using scheduler::app::EventNotice;
using scheduler::app::EventReceiver;
using scheduler::app::EventSender;
using scheduler::app::Lagged;
using scheduler::app::Received;

EventNotice notice(std::int64_t id) { return EventNotice{"exec-1", id, std::nullopt}; }

std::int64_t event_id(const std::optional<Received>& r) {
  if (!r || !std::holds_alternative<EventNotice>(*r)) return -1;
  return std::get<EventNotice>(*r).event_id;
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  EventSender tx = EventSender::channel();
  EXPECT_EQ(tx.send(notice(1)), 0u);
  EventReceiver rx = tx.subscribe();
  // A receiver sees only what is sent after it subscribed.
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(tx.send(notice(2)), 1u);
  EXPECT_EQ(event_id(rx.try_recv()), 2);
}

TEST(Broadcast, EveryReceiverGetsEveryNoticeInOrder) {
  EventSender tx = EventSender::channel();
  EventReceiver a = tx.subscribe();
  EventReceiver b = tx.subscribe();
  EventNotice ephemeral{"exec-2", 0, scheduler::app::EphemeralEvent{"s1", {{"text", "hi"}}, 7}};
  tx.send(notice(1));
  tx.send(ephemeral);
  for (EventReceiver* rx : {&a, &b}) {
    EXPECT_EQ(event_id(rx->try_recv()), 1);
    auto second = rx->try_recv();
    ASSERT_TRUE(second && std::holds_alternative<EventNotice>(*second));
    const auto& got = std::get<EventNotice>(*second);
    ASSERT_TRUE(got.ephemeral.has_value());
    EXPECT_EQ(got.execution_id, "exec-2");
    EXPECT_EQ(got.ephemeral->msg_seq, 7);
    EXPECT_EQ(got.ephemeral->payload["text"], "hi");
    EXPECT_FALSE(rx->try_recv().has_value());
  }
}

TEST(Broadcast, OvertakenReceiverLearnsHowManyItMissedThenCatchesUp) {
  EventSender tx = EventSender::channel();  // capacity 256
  EventReceiver slow = tx.subscribe();
  for (int i = 0; i < 300; ++i) tx.send(notice(i));

  auto first = slow.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
  EXPECT_EQ(std::get<Lagged>(*first).missed, 44u);
  for (int i = 44; i < 300; ++i) ASSERT_EQ(event_id(slow.try_recv()), i);
  EXPECT_FALSE(slow.try_recv().has_value());

  // Lagging again later reports only the new loss.
  for (int i = 0; i < 257; ++i) tx.send(notice(1000 + i));
  auto again = slow.try_recv();
  ASSERT_TRUE(again && std::holds_alternative<Lagged>(*again));
  EXPECT_EQ(std::get<Lagged>(*again).missed, 1u);
  EXPECT_EQ(event_id(slow.try_recv()), 1001);
}

// A receiver of one execution is not woken for the others' notices, yet lags
// like any receiver when it falls behind the channel.
TEST(Broadcast, AReceiverOfOneExecutionPassesOthersOverWithTheSameLag) {
  EventSender tx = EventSender::channel(4);
  EXPECT_FALSE(tx.heard("exec-1"));
  EventReceiver mine = tx.subscribe("exec-1");
  EXPECT_TRUE(tx.heard("exec-1"));
  EXPECT_FALSE(tx.heard("exec-2"));
  {
    EventReceiver all = tx.subscribe();
    EXPECT_TRUE(tx.heard("exec-2"));
  }
  EXPECT_FALSE(tx.heard("exec-2"));
  auto other = [](std::int64_t id) { return EventNotice{"exec-2", id, std::nullopt}; };

  // Caught up: any number of other notices pass by without a lag.
  for (int i = 0; i < 10; ++i) tx.send(other(i));
  EXPECT_FALSE(mine.try_recv().has_value());
  tx.send(notice(1));
  tx.send(other(11));
  tx.send(notice(2));
  EXPECT_EQ(event_id(mine.try_recv()), 1);
  EXPECT_EQ(event_id(mine.try_recv()), 2);
  EXPECT_FALSE(mine.try_recv().has_value());

  // Busy with a notice of its own while more than the channel keeps go by:
  // it has lagged, as an unfiltered receiver would have.
  tx.send(notice(3));
  for (int i = 0; i < 4; ++i) tx.send(other(20 + i));
  auto lagged = mine.try_recv();
  ASSERT_TRUE(lagged && std::holds_alternative<Lagged>(*lagged));
  EXPECT_EQ(std::get<Lagged>(*lagged).missed, 1u);
  EXPECT_FALSE(mine.try_recv().has_value());
}

// Whether a notice is in order: no other open write of its execution could
// hold a smaller id. Each step acts on write A or B of an execution;
// `in_order` is checked on the notice a send produces.
TEST(Broadcast, ANoticeIsInOrderOnlyWhenNoEarlierWriteOfItsExecutionIsOpen) {
  enum class Op { Begin, Insert, Send, Drop };
  struct Step {
    Op op;
    char write;
    const char* execution = "exec-1";  // for Begin
    bool in_order = false;             // for Send
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"alone", {{Op::Begin, 'A'}, {Op::Insert, 'A'}, {Op::Send, 'A', "", true}}},
      {"never marked inserted", {{Op::Begin, 'A'}, {Op::Send, 'A', "", false}}},
      {"the later one first: the earlier may still commit",
       {{Op::Begin, 'A'}, {Op::Insert, 'A'}, {Op::Begin, 'B'}, {Op::Insert, 'B'}, {Op::Send, 'B', "", false},
        {Op::Send, 'A', "", true}}},
      {"begun before the other's insert returned: its id may be smaller",
       {{Op::Begin, 'A'}, {Op::Begin, 'B'}, {Op::Insert, 'B'}, {Op::Send, 'B', "", false}}},
      {"begun after the other's insert returned: its id is larger",
       {{Op::Begin, 'A'}, {Op::Insert, 'A'}, {Op::Begin, 'B'}, {Op::Send, 'A', "", true}, {Op::Insert, 'B'},
        {Op::Send, 'B', "", true}}},
      {"another execution's open write does not matter",
       {{Op::Begin, 'A', "exec-2"}, {Op::Insert, 'A'}, {Op::Begin, 'B'}, {Op::Insert, 'B'}, {Op::Send, 'B', "", true}}},
      {"a write rolled back no longer holds the others",
       {{Op::Begin, 'A'}, {Op::Insert, 'A'}, {Op::Begin, 'B'}, {Op::Insert, 'B'}, {Op::Drop, 'A'},
        {Op::Send, 'B', "", true}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EventSender tx = EventSender::channel();
    EventReceiver rx = tx.subscribe();
    std::map<char, std::optional<scheduler::app::EventWrite>> writes;
    std::map<char, std::string> executions;
    for (const Step& step : tc.steps) {
      auto& write = writes[step.write];
      switch (step.op) {
        case Op::Begin:
          executions[step.write] = step.execution;
          write.emplace(tx.begin_write(step.execution));
          break;
        case Op::Insert:
          write->inserted(10 + (step.write - 'A'));  // A gets 10, B 11
          break;
        case Op::Drop:
          write.reset();
          break;
        case Op::Send: {
          tx.send(EventNotice{executions[step.write], 1, std::nullopt}, std::move(*write));
          write.reset();
          auto got = rx.try_recv();
          ASSERT_TRUE(got && std::holds_alternative<EventNotice>(*got));
          EXPECT_EQ(std::get<EventNotice>(*got).in_order, step.in_order) << "sending " << step.write;
          break;
        }
      }
    }
  }
  // A plain send is never in order, whatever it claims.
  EventSender tx = EventSender::channel();
  EventReceiver rx = tx.subscribe();
  EventNotice claimed = notice(1);
  claimed.in_order = true;
  tx.send(claimed);
  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<EventNotice>(*got));
  EXPECT_FALSE(std::get<EventNotice>(*got).in_order);
}

// How far a stream may read: below the lowest id an open write of the
// execution has or may still get.
TEST(Broadcast, AReadStopsBelowTheWritesUnderWay) {
  EventSender tx = EventSender::channel();
  EventReceiver rx = tx.subscribe("exec-1");
  auto under_way = [&](std::string_view execution) { return rx.horizon(execution).under_way; };
  EXPECT_EQ(under_way("exec-1"), std::nullopt);
  EXPECT_EQ(rx.horizon("exec-1").given, 0);

  auto a = tx.begin_write("exec-1");
  EXPECT_EQ(under_way("exec-1"), 1);  // no id seen yet: it may get any
  a.inserted(10);
  auto b = tx.begin_write("exec-1");  // begun after 10 was handed out
  EXPECT_EQ(under_way("exec-1"), 10);
  auto other = tx.begin_write("exec-2");
  other.inserted(12);
  tx.send(EventNotice{"exec-1", 10, std::nullopt}, std::move(a));
  EXPECT_EQ(under_way("exec-1"), 11);
  b.inserted(13);
  EXPECT_EQ(under_way("exec-1"), 13);
  EXPECT_EQ(under_way("exec-2"), 12);
  tx.send(EventNotice{"exec-1", 13, std::nullopt}, std::move(b));
  // None under way: a read goes up to the largest id handed out, of any
  // execution (a write begun later gets a larger one).
  EXPECT_EQ(under_way("exec-1"), std::nullopt);
  EXPECT_EQ(rx.horizon("exec-1").given, 13);
  EXPECT_EQ(event_id(rx.try_recv()), 10);
  EXPECT_EQ(event_id(rx.try_recv()), 13);

  // A write that stopped a read and is then abandoned wakes the streams of
  // its execution, as its notice would have; one that stopped none does not.
  {
    auto held = tx.begin_write("exec-1");
    EXPECT_EQ(under_way("exec-1"), 14);
    auto unseen = tx.begin_write("exec-2");
  }
  auto wake = rx.try_recv();
  ASSERT_TRUE(wake && std::holds_alternative<EventNotice>(*wake));
  EXPECT_EQ(std::get<EventNotice>(*wake).execution_id, "exec-1");
  EXPECT_EQ(std::get<EventNotice>(*wake).event_id, 0);
  EXPECT_FALSE(std::get<EventNotice>(*wake).stored);
  EXPECT_FALSE(rx.try_recv().has_value());
  {
    EventReceiver all = tx.subscribe();
    { auto unseen = tx.begin_write("exec-1"); }
    EXPECT_FALSE(all.try_recv().has_value());
  }
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDeliveringWhatIsKept) {
  std::optional<EventSender> tx = EventSender::channel();
  EventReceiver rx = tx->subscribe();
  {
    EventSender copy = *tx;
    copy.send(notice(5));
  }
  EXPECT_EQ(event_id(rx.try_recv()), 5);
  EXPECT_FALSE(rx.try_recv().has_value());  // a copy is gone, the original still sends
  tx.reset();
  auto end = rx.try_recv();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(std::holds_alternative<Closed>(*end));
}

TEST(Broadcast, WaitingReceiverIsWokenBySendFromAnotherThread) {
  asio::io_context io;
  EventSender tx = EventSender::channel();
  EventReceiver rx = tx.subscribe();
  auto got = asio::co_spawn(io, rx.recv(), asio::use_future);
  std::thread runner([&] { io.run(); });
  // The receiver may or may not be waiting yet; either way the notice arrives.
  std::thread sender([&] { tx.send(notice(42)); });
  sender.join();
  auto result = got.get();
  runner.join();
  ASSERT_TRUE(std::holds_alternative<EventNotice>(result));
  EXPECT_EQ(std::get<EventNotice>(result).event_id, 42);
}

TEST(Broadcast, WaitingReceiverSeesClose) {
  asio::io_context io;
  std::optional<EventSender> tx = EventSender::channel();
  EventReceiver rx = tx->subscribe();
  auto got = asio::co_spawn(io, rx.recv(), asio::use_future);
  io.poll();  // the receiver is now waiting
  tx.reset();
  io.run();
  EXPECT_TRUE(std::holds_alternative<Closed>(got.get()));
}

TEST(Signal, WakesWaitersOnAnyThreadAndStaysTriggered) {
  asio::io_context io;
  scheduler::app::Signal signal;
  auto a = asio::co_spawn(io, signal.wait(), asio::use_future);
  auto b = asio::co_spawn(io, signal.wait(), asio::use_future);
  io.poll();
  EXPECT_FALSE(signal.triggered());
  std::thread([&] { signal.trigger(); }).join();
  io.run();
  a.get();
  b.get();
  io.restart();
  auto late = asio::co_spawn(io, signal.wait(), asio::use_future);
  io.run();
  late.get();
  EXPECT_TRUE(signal.triggered());
}

}  // namespace
