// The intake of worker output: stored once per (session, msg_seq) and
// announced once, or only announced when ephemeral.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/worker_fixture.hpp"

namespace {

using nlohmann::json;
using scheduler::app::EventNotice;

class WorkerEvents : public lwtest::WorkerApiTest {
 protected:
  // Takes every notice already waiting on the receiver without blocking and stops at the first
  // empty try_recv. Items of other variant alternatives are skipped, so the sizes checked below
  // count EventNotice items only.
  std::vector<EventNotice> drain(scheduler::app::EventReceiver& rx) {
    std::vector<EventNotice> out;
    while (auto got = rx.try_recv()) {
      if (auto* notice = std::get_if<EventNotice>(&*got)) out.push_back(*notice);
    }
    return out;
  }
};

// s1 posts msg_seq 7 twice, and s2, which is canceled, posts it once. The resend is answered 201
// but adds no row or notice, so the result is two rows and two notices.
TEST_P(WorkerEvents, AMessageIsStoredAndAnnouncedOnce) {
  add_execution("e1", "working");
  add_session({.id = "s1", .execution_id = "e1", .status = "working"});
  add_session({.id = "s2", .execution_id = "e1", .status = "canceled"});
  // Backdates progress so that the check at the end passes only if storing the message moved
  // last_progress_at forward.
  exec("UPDATE sessions SET last_progress_at = '2001-01-01 00:00:00'");
  // Subscribes before posting, so the notices from these posts are queued on rx for drain.
  auto rx = state().events.subscribe();

  EXPECT_EQ(post_event("s1", "e1", 7, json{{"text", "hi"}}), 201);
  // Same session and msg_seq with a new payload, so only the first payload ("hi") stays stored, as
  // the next checks show.
  EXPECT_EQ(post_event("s1", "e1", 7, json{{"text", "again"}}), 201);
  EXPECT_EQ(post_event("s2", "e1", 7, json{{"text", "ended sessions still record"}}), 201);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE msg_seq = 7"), 2);
  EXPECT_EQ(events_of("e1", "s1", "message"), std::vector<json>{json({{"text", "hi"}})});
  const auto notices = drain(rx);
  // One notice for s1's first post and one for s2's; the resend announces nothing.
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0].execution_id, "e1");
  EXPECT_GT(notices[0].event_id, 0);
  EXPECT_FALSE(notices[0].ephemeral);
  // The notice carries the row as stored, for the event streams to relay.
  for (const EventNotice& notice : notices) {
    ASSERT_TRUE(notice.stored);
    const auto& row = notice.stored->row();
    EXPECT_EQ(row.id, notice.event_id);
    EXPECT_EQ(row.execution_id, "e1");
    EXPECT_EQ(row.event_type, "message");
    EXPECT_EQ(row.msg_seq, 7);
    EXPECT_TRUE(notice.in_order);
  }
  EXPECT_EQ(json::parse(notices[0].stored->row().payload), json({{"text", "hi"}}));
  EXPECT_EQ(notices[0].stored->row().session_id, "s1");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = 's1' AND last_progress_at > '2001-01-02'"), 1);
}

// Concurrent resends of one message: one row, one notice.
TEST_P(WorkerEvents, ConcurrentResendsStoreOneRow) {
  add_execution("e1", "working");
  add_session({.id = "s1", .execution_id = "e1", .status = "working"});
  auto rx = state().events.subscribe();
  std::vector<std::future<int>> posts;
  for (int i = 0; i < 8; ++i) {
    // Eight threads, each with its own client, race the same msg_seq 1 with different payloads. i
    // is captured by value so each task keeps its own payload.
    posts.push_back(std::async(std::launch::async, [&, i] {
      auto http = new_client();
      const json body{{"sessionId", "s1"}, {"executionId", "e1"}, {"msgSeq", 1}, {"payload", i}};
      return http->post_json("/api/worker/events", body.dump()).status;
    }));
  }
  for (auto& p : posts) EXPECT_EQ(p.get(), 201);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 1);
  EXPECT_EQ(drain(rx).size(), 1U);
}

TEST_P(WorkerEvents, EphemeralOutputIsAnnouncedNotStored) {
  add_execution("e1", "working");
  add_session({.id = "s1", .execution_id = "e1", .status = "working"});
  exec("UPDATE sessions SET last_progress_at = '2001-01-01 00:00:00'");
  auto rx = state().events.subscribe();
  // The trailing true marks the output as ephemeral.
  EXPECT_EQ(post_event("s1", "e1", 4, json{{"delta", "par"}}, true), 201);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE last_progress_at > '2001-01-02'"), 0)
      << "ephemeral output is no progress";
  const auto notices = drain(rx);
  ASSERT_EQ(notices.size(), 1U);
  // No row exists, so event_id is 0 and the content travels in the ephemeral part instead of
  // stored.
  EXPECT_EQ(notices[0].event_id, 0);
  ASSERT_TRUE(notices[0].ephemeral);
  EXPECT_EQ(notices[0].ephemeral->session_id, "s1");
  EXPECT_EQ(notices[0].ephemeral->payload, json({{"delta", "par"}}));
  EXPECT_EQ(notices[0].ephemeral->msg_seq, 4);
}

TEST_P(WorkerEvents, TheStoredExecutionWinsAndUnknownSessionsAreRefused) {
  add_execution("e1", "working");
  add_execution("e2", "working");
  add_session({.id = "s1", .execution_id = "e1", .status = "working"});
  auto rx = state().events.subscribe();
  // s1 belongs to e1, so the row is filed under e1 even though the post names e2.
  EXPECT_EQ(post_event("s1", "e2", 1, "x"), 201);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE execution_id = 'e1'"), 1);

  // An unknown session gets 404 for stored and ephemeral posts alike, and neither is announced.
  // That is why only the notice from the e2 post remains below.
  for (bool ephemeral : {false, true}) {
    auto r = client().post_json(
        "/api/worker/events",
        json{{"sessionId", "nobody"}, {"executionId", "e1"}, {"msgSeq", 2}, {"payload", 1}, {"ephemeral", ephemeral}}
            .dump());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), json({{"error", "session not found: nobody"}}));
  }
  EXPECT_EQ(drain(rx).size(), 1U);
  // A body without msgSeq fails validation with 422.
  EXPECT_EQ(client().post_json("/api/worker/events", R"({"sessionId":"s1","executionId":"e1","payload":1})").status,
            422);
}

// Runs each TEST_P once for every database backend the fixture provides.
LW_INSTANTIATE_BACKENDS(WorkerEvents);

}  // namespace
