// The worker-sync protocol driven as a worker drives it, over HTTP, on both
// backends: claims, long-polls, fetches and turn results.

#include "api/handlers/worker_sync.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/worker_fixture.hpp"
#include "kit/capture.hpp"
#include "kit/process.hpp"
#include "kit/wait.hpp"
#include "services/recovery.hpp"
#include "support/time.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using scheduler::api::handlers::worker_sync::SyncOutcome;
namespace wp = scheduler::common::worker_protocol;

const json kTask = {{"message", {{"parts", json::array({{{"text", "go"}}})}, {"role", "ROLE_USER"}}}};

json state_of(std::string_view session_id, std::string_view status) {
  return {{"sessionState", {{"sessionId", session_id}, {"status", status}}}};
}

json change(std::string_view from, std::string_view to) { return {{"from", from}, {"to", to}}; }

constexpr const char* kLongAgo = "2001-01-01 00:00:00";

class WorkerSync : public lwtest::WorkerApiTest {
 protected:
  // A root session "s1" of execution "e1" with the given statuses.
  void root(std::string_view session_status, std::string_view execution_status) {
    add_execution("e1", execution_status);
    add_session({.id = "s1", .execution_id = "e1", .status = std::string(session_status)});
  }

  // A parent "p1" (input-required) with a working child "c1" in "e1" (working).
  void family() {
    add_execution("e1", "working");
    add_session({.id = "p1", .execution_id = "e1", .status = "input-required"});
    add_session({.id = "c1", .execution_id = "e1", .parent_session_id = "p1", .status = "working"});
  }

  // A sync that waits (a long-poll) on a client of its own.
  std::future<Reply> sync_async(json request) {
    return std::async(std::launch::async, [this, request = std::move(request)] {
      auto http = new_client();
      return sync(*http, request);
    });
  }

  // A long-polling sync of `session_id`, returned once the server has its
  // request, as its heartbeat shows: what the test does next finds the poll
  // at work (a stop lets it finish) rather than yet to arrive.
  std::future<Reply> long_poll_of(const std::string& session_id, std::string_view status) {
    const std::string heartbeat_stored = fmt::format(
        "SELECT COUNT(*) AS n FROM sessions WHERE id = '{}' AND updated_at > '2001-01-02'", session_id);
    with_conn([&](scheduler::db::Conn& c) {
      lwtest::run::set_ts(c, "sessions", session_id, "updated_at", kLongAgo);
    });
    auto waiting = sync_async(state_of(session_id, status));
    EXPECT_TRUE(lwtest::eventually([&] { return count(heartbeat_stored) == 1; })) << session_id;
    return waiting;
  }
};

TEST_P(WorkerSync, AWorkersRoadFromClaimToInputRequired) {
  EXPECT_EQ(sync(json::object()).body, json({{"type", "no_action"}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 0);

  root("submitted", "submitted");
  enqueue("e1", "s1", kTask);
  auto assigned = sync(json::object());
  ASSERT_EQ(assigned.status, 200);
  // The task carries its own id, which the worker names when it reports the turn.
  const auto task_id = count("SELECT id AS n FROM task_queue WHERE session_id = 's1'");
  EXPECT_EQ(assigned.body.dump(), json::parse(R"({"type":"session_assigned","sessionId":"s1","task":{)"
                                              R"("executionId":"e1","sessionId":"s1","taskPayload":)" +
                                              kTask.dump() + R"(,"taskId":)" + std::to_string(task_id) + "}}")
                                      .dump());
  EXPECT_EQ(status_of("sessions", "s1"), "working");
  EXPECT_EQ(status_of("executions", "e1"), "working");
  EXPECT_EQ(events_of("e1", "s1", "state_change"), std::vector<json>{change("submitted", "working")});
  EXPECT_EQ(events_of("e1", "", "state_change"), std::vector<json>{change("submitted", "working")});

  EXPECT_EQ(post_event("s1", "e1", 1, json{{"text", "one"}}), 201);
  EXPECT_EQ(post_event("s1", "e1", 2, json{{"text", "two"}}), 201);
  auto result = sync(json{{"sessionResult",
                           {{"sessionId", "s1"},
                            {"agentSessionId", "agent-xyz"},
                            {"turnMessages",
                             json::array({{{"msgSeq", 2}, {"payload", {{"text", "two again"}}}},
                                          {{"msgSeq", 3}, {"payload", {{"parts", {{{"text", "done"}}}}}}}})}}},
                          {"sessionState", {{"sessionId", "s1"}, {"status", "waiting_for_event"}}}});
  EXPECT_EQ(result.body, json({{"type", "no_action"}}));
  EXPECT_EQ(status_of("sessions", "s1"), "input-required");
  EXPECT_EQ(status_of("executions", "e1"), "input-required");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = 's1' AND agent_session_id = 'agent-xyz'"), 1);
  const auto messages = events_of("e1", "s1", "message");
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(messages[1], json({{"text", "two"}})) << "a resent message keeps what was stored first";
  EXPECT_EQ(events_of("e1", "", "state_change").back(), change("working", "input-required"));
}

TEST_P(WorkerSync, RepliesAndFailuresOnTheWire) {
  root("working", "working");
  auto idle = client().post_json("/api/worker/sync", state_of("s1", "idle").dump());
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.header("content-type"), "application/json");
  EXPECT_EQ(idle.body, R"({"type":"no_action"})");

  auto missing = client().post_json("/api/worker/sync", R"({"sessionResult":{}})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `sessionId`"), std::string::npos) << missing.body;
  EXPECT_EQ(client().request("GET", "/api/worker/sync").status, 405);
  EXPECT_EQ(client().request("DELETE", "/api/worker/events").status, 405);

  // A storage failure answers 500 with an empty body, never an error object.
  exec("DROP TABLE task_queue");
  auto failed = client().post_json("/api/worker/sync", state_of("s1", "fetch_task").dump());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
}

// A status word only heartbeats: updated_at moves; last_progress_at moves for
// "running" alone.
TEST_P(WorkerSync, HeartbeatTouchesProgressOnlyWhenRunning) {
  root("working", "working");
  for (const char* status : {"idle", "running"}) {
    SCOPED_TRACE(status);
    exec("UPDATE sessions SET updated_at = '2001-01-01 00:00:00', last_progress_at = '2001-01-01 00:00:00'");
    // A result (here of an unknown session) makes the sync answer after the
    // heartbeat instead of long-polling.
    wp::SessionResult unknown;
    unknown.session_id = "gone";
    auto outcome = run(scheduler::api::handlers::worker_sync::handle_sync(
        state(), wp::WorkerSyncRequest{wp::SessionState{"s1", status, std::nullopt}, unknown}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<wp::NoAction>(*outcome));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE updated_at > '2001-01-02'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE last_progress_at > '2001-01-02'"),
              std::string_view(status) == "running" ? 1 : 0);
  }
}

TEST_P(WorkerSync, LongPollWakesForItsSessionStopAndEnd) {
  root("working", "working");
  add_session({.id = "s2", .execution_id = "e1", .status = "working"});
  {
    SCOPED_TRACE("a task for the session");
    auto waiting = long_poll_of("s1", "waiting_for_event");
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    enqueue("e1", "s2", kTask);  // another session's task leaves it waiting
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    enqueue("e1", "s1", kTask);
    EXPECT_EQ(waiting.get().body, json({{"type", "task_available"}, {"sessionId", "s1"}}));
  }
  exec("DELETE FROM task_queue");
  {
    SCOPED_TRACE("a stop request");
    auto waiting = long_poll_of("s1", "running");
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    (void)state().pending_stops.insert("s1");
    scheduler::queue::wake_waiters(*state().queue);
    EXPECT_EQ(waiting.get().body, json({{"type", "command"}, {"command", "stop_turn"}}));
    EXPECT_EQ(sync(state_of("s1", "fetch_task")).body, json({{"type", "command"}, {"command", "stop_turn"}}));
    (void)state().pending_stops.take("s1");
  }
  {
    SCOPED_TRACE("the session ends");
    auto waiting = long_poll_of("s1", "waiting_for_event");
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    exec("UPDATE sessions SET status = 'canceled' WHERE id = 's1'");
    scheduler::queue::wake_waiters(*state().queue);
    EXPECT_EQ(waiting.get().body, json({{"type", "session_complete"}, {"sessionId", "s1"}}));
    EXPECT_EQ(sync(state_of("gone", "waiting_for_event")).body,
              json({{"type", "session_complete"}, {"sessionId", "gone"}}));
  }
  {
    SCOPED_TRACE("nothing happens: NoAction at the end of the window");
    auto outcome = run(scheduler::api::handlers::worker_sync::long_poll(state(), "s2", 50ms));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<wp::NoAction>(*outcome));
  }
}

TEST_P(WorkerSync, ShutdownEndsALongPoll) {
  root("working", "working");
  auto waiting = long_poll_of("s1", "waiting_for_event");
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  server().begin_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().body, json({{"type", "no_action"}}));
}

TEST_P(WorkerSync, FetchDeliversTheNextTaskAndWakesAnIdleSession) {
  root("input-required", "input-required");
  EXPECT_EQ(sync(state_of("s1", "fetch_task")).body, json({{"type", "no_action"}}));
  enqueue("e1", "s1", json{{"n", 1}});
  enqueue("e1", "s1", json{{"n", 2}});
  auto first = sync(state_of("s1", "fetch_task"));
  EXPECT_EQ(first.body["type"], "prompt_delivery");
  EXPECT_EQ(first.body["task"]["taskPayload"], json({{"n", 1}}));
  EXPECT_EQ(status_of("sessions", "s1"), "working");
  EXPECT_EQ(status_of("executions", "e1"), "working");
  EXPECT_EQ(events_of("e1", "s1", "state_change"), std::vector<json>{change("input-required", "working")});
  // The worker's next sync shows it has the first task.
  EXPECT_EQ(sync(state_of("s1", "idle")).body, json({{"type", "no_action"}}));
  auto second = sync(state_of("s1", "fetch_task"));
  EXPECT_EQ(second.body["task"]["taskPayload"], json({{"n", 2}}));
  EXPECT_EQ(events_of("e1", "s1", "state_change").size(), 1U) << "a working session is not moved again";

  exec("UPDATE sessions SET status = 'completed' WHERE id = 's1'");
  enqueue("e1", "s1", json{{"n", 3}});
  EXPECT_EQ(sync(state_of("s1", "fetch_task")).body, json({{"type", "session_complete"}, {"sessionId", "s1"}}));
  EXPECT_EQ(queued_payloads("s1").size(), 1U) << "an ended session's queue is left alone";
}

// Exclusion between workers rests on the claim's conditional update alone:
// round after round, two workers racing for one session get it once.
TEST_P(WorkerSync, TwoWorkersRacingClaimASessionOnce) {
  auto first = new_client();
  auto second = new_client();
  for (int round = 0; round < 25; ++round) {
    const std::string execution = fmt::format("e{}", round);
    const std::string session = fmt::format("s{}", round);
    add_execution(execution);
    add_session({.id = session, .execution_id = execution});
    enqueue(execution, session, kTask);
    std::atomic<bool> go{false};
    auto race = [&](lwtest::HttpClient& http) {
      return std::async(std::launch::async, [&] {
        while (!go.load()) std::this_thread::yield();
        return sync(http, json::object());
      });
    };
    auto a = race(*first);
    auto b = race(*second);
    go = true;
    const Reply ra = a.get();
    const Reply rb = b.get();
    ASSERT_EQ(ra.status, 200);
    ASSERT_EQ(rb.status, 200);
    const int assigned = (ra.body["type"] == "session_assigned") + (rb.body["type"] == "session_assigned");
    ASSERT_EQ(assigned, 1) << "round " << round << ": " << ra.body << " / " << rb.body;
    ASSERT_EQ(events_of(execution, session, "state_change").size(), 1U);
  }
}

// Twice as many idle workers as waiting sessions, all asking at the same
// instant: every waiting session is assigned in that burst, each to one
// worker, and the workers left over hear there is nothing to do.
TEST_P(WorkerSync, ABurstOfClaimsAssignsEveryWaitingSessionOnce) {
  constexpr int kSessions = 20;
  constexpr int kWorkers = 40;
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<lwtest::HttpClient>> workers;
  for (int w = 0; w < kWorkers; ++w) workers.push_back(new_client());
  for (int round = 0; round < kRounds; ++round) {
    std::set<std::string> waiting;
    for (int n = 0; n < kSessions; ++n) {
      const std::string execution = fmt::format("e{}-{}", round, n);
      const std::string session = fmt::format("s{}-{}", round, n);
      add_execution(execution);
      add_session({.id = session, .execution_id = execution});
      enqueue(execution, session, kTask);
      waiting.insert(session);
    }
    std::atomic<bool> go{false};
    std::vector<std::future<Reply>> claims;
    for (int w = 0; w < kWorkers; ++w) {
      claims.push_back(std::async(std::launch::async, [&, w] {
        while (!go.load()) std::this_thread::yield();
        return sync(*workers[w], {{"workerId", fmt::format("w{}", w)}});
      }));
    }
    go = true;
    std::multiset<std::string> assigned;
    int idle = 0;
    for (auto& claim : claims) {
      const Reply reply = claim.get();
      ASSERT_EQ(reply.status, 200) << "round " << round;
      if (reply.body["type"] == "session_assigned") {
        assigned.insert(reply.body["sessionId"].get<std::string>());
      } else {
        EXPECT_EQ(reply.body, json({{"type", "no_action"}})) << "round " << round;
        ++idle;
      }
    }
    const std::set<std::string> distinct(assigned.begin(), assigned.end());
    EXPECT_EQ(distinct.size(), assigned.size()) << "round " << round << ": a session was assigned twice";
    EXPECT_EQ(distinct, waiting) << "round " << round << ": " << assigned.size() << " assigned, " << idle
                                 << " answered no_action";
    for (const std::string& session : waiting) {
      EXPECT_EQ(status_of("sessions", session), "working") << "round " << round << ": " << session;
    }
  }
}

// A submitted session with nothing to run (its task was lost, or flushed by a
// stop that raced its claim) must not hold the idle workers: the newer
// session that has a task is claimed, the taskless one gets no events from
// claims, and the liveness scan fails it once, with its event, so the
// operator can recover it.
TEST_P(WorkerSync, ATasklessSubmittedSessionNeitherHoldsWorkersNorStaysSubmitted) {
  add_execution("e-old");
  add_session({.id = "old", .execution_id = "e-old"});
  add_execution("e-new");
  add_session({.id = "new", .execution_id = "e-new"});
  enqueue("e-new", "new", kTask);
  with_conn([](scheduler::db::Conn& c) {
    lwtest::run::set_ts(c, "sessions", "old", "created_at", kLongAgo);
    lwtest::run::set_ts(c, "sessions", "old", "updated_at", kLongAgo);
  });

  const Reply assigned = sync(json::object());
  ASSERT_EQ(assigned.status, 200);
  EXPECT_EQ(assigned.body["type"], "session_assigned");
  EXPECT_EQ(assigned.body["sessionId"], "new");
  EXPECT_EQ(sync(json::object()).body, json({{"type", "no_action"}}));
  EXPECT_EQ(status_of("sessions", "old"), "submitted");
  EXPECT_TRUE(events_of("e-old", "old", "state_change").empty());

  scan();
  EXPECT_EQ(status_of("sessions", "old"), "failed");
  EXPECT_EQ(status_of("executions", "e-old"), "failed");
  const auto changes = events_of("e-old", "old", "state_change");
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0]["from"], "submitted");
  EXPECT_EQ(changes[0]["to"], "failed");
  EXPECT_EQ(changes[0]["error_kind"], "no_task");
  scan();
  EXPECT_EQ(events_of("e-old", "old", "state_change").size(), 1U) << "nothing more once it is failed";
  EXPECT_EQ(status_of("sessions", "new"), "working") << "the session a worker runs is left alone";
}

// A message handed to a worker stays stored until the worker reports the turn
// it ran: handed out again when the worker fetches without having shown it
// holds it, and carried by the session's resubmission, after the recovery
// text, when the worker never ran it (the answer was lost with the server, or
// the worker died); a reported turn leaves nothing to carry.
TEST_P(WorkerSync, AHandedOutMessageIsCarriedByTheResubmissionUntilItsTurnIsReported) {
  struct Case {
    const char* name;
    bool turn_reported;
    json resumed_parts;
  };
  const json recovery_text = {{"text", "[recovery] Session resumed."}};
  const Case cases[] = {
      {"never run", false, json::array({recovery_text, {{"text", "hello"}}})},
      {"turn reported", true, json::array({recovery_text})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"task_queue", "events", "sessions", "executions"}) {
      exec(fmt::format("DELETE FROM {}", table));
    }
    root("input-required", "input-required");
    exec("UPDATE sessions SET agent_session_id = 'agent-s1', cwd = '/tmp' WHERE id = 's1'");
    auto posted = client().post_json("/api/sessions/s1/message", R"({"parts":[{"text":"hello"}]})");
    ASSERT_EQ(posted.status, 200) << posted.body;

    const json hello = json::array({{{"text", "hello"}}});
    const Reply fetched = sync(state_of("s1", "fetch_task"));
    ASSERT_EQ(fetched.body["type"], "prompt_delivery");
    EXPECT_EQ(fetched.body["task"]["taskPayload"]["message"]["parts"], hello);
    // The answer is lost on its way: the worker fetches again and gets it again.
    const Reply again = sync(state_of("s1", "fetch_task"));
    ASSERT_EQ(again.body["type"], "prompt_delivery");
    EXPECT_EQ(again.body["task"]["taskPayload"]["message"]["parts"], hello);
    // Its next sync shows it has the task, which is not handed out once more.
    EXPECT_EQ(sync(state_of("s1", "idle")).body, json({{"type", "no_action"}}));
    EXPECT_EQ(sync(state_of("s1", "fetch_task")).body, json({{"type", "no_action"}}));
    if (c.turn_reported) {
      const Reply reported = sync({{"sessionResult", {{"sessionId", "s1"}}},
                                   {"sessionState", {{"sessionId", "s1"}, {"status", "waiting_for_event"}}}});
      ASSERT_EQ(reported.status, 200);
    }

    // The worker goes quiet; the scan resubmits the session.
    with_conn([](scheduler::db::Conn& conn) {
      lwtest::run::set_ts(conn, "sessions", "s1", "last_progress_at", kLongAgo);
      lwtest::run::set_ts(conn, "sessions", "s1", "updated_at", kLongAgo);
    });
    scan();
    ASSERT_EQ(status_of("sessions", "s1"), "submitted");
    const auto queued = queued_payloads("s1");
    ASSERT_EQ(queued.size(), 1U) << "the resume task is the session's only task";
    EXPECT_EQ(queued[0]["message"]["parts"], c.resumed_parts);
    const Reply claimed = sync(json::object());
    ASSERT_EQ(claimed.body["type"], "session_assigned");
    EXPECT_EQ(claimed.body["task"]["taskPayload"]["message"]["parts"], c.resumed_parts);
  }
}

// One message, one turn. Turn A runs; message B is fetched while A runs;
// A ends while that fetch is on its way and message C is queued, so the sync
// that carries A's result is answered "task available". The fetch that
// follows must hand out C, not B again; each result settles the task its turn
// ran and C stays stored until its own turn is reported. Alike for a worker
// that names its tasks and one that names none.
TEST_P(WorkerSync, ATaskFetchedWhileATurnEndsIsHandedOutOnceAndSettledByItsOwnTurn) {
  struct Case {
    const char* name;
    bool names_tasks;
  };
  for (const Case& c : {Case{"tasks named", true}, Case{"tasks not named", false}}) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"task_queue", "events", "sessions", "executions"}) {
      exec(fmt::format("DELETE FROM {}", table));
    }
    root("submitted", "submitted");
    const auto text = [](std::string_view t) {
      return json{{"message", {{"parts", json::array({{{"text", t}}})}, {"role", "ROLE_USER"}}}};
    };
    enqueue("e1", "s1", text("A"));
    // What a worker sends: its id, and the ids of the tasks it holds.
    const auto with_worker = [&](json body, std::vector<std::int64_t> held) {
      if (!c.names_tasks) return body;
      body["workerId"] = "w1";
      if (body.contains("sessionState")) body["sessionState"]["taskIds"] = held;
      return body;
    };
    const auto result_of = [&](std::int64_t task, bool pending) {
      json result = {{"sessionId", "s1"}, {"hasPendingTurn", pending}};
      if (c.names_tasks) result["taskIds"] = json::array({task});
      return result;
    };
    const auto parts_of = [](const Reply& r) { return r.body["task"]["taskPayload"]["message"]["parts"][0]["text"]; };

    const Reply assigned = sync(with_worker(json::object(), {}));
    ASSERT_EQ(assigned.body["type"], "session_assigned") << assigned.body;
    const auto id_of = [](const Reply& r) { return r.body["task"].value("taskId", std::int64_t{0}); };
    const std::int64_t a = id_of(assigned);
    ASSERT_EQ(sync(with_worker(state_of("s1", "idle"), {a})).status, 200);

    ASSERT_EQ(client().post_json("/api/sessions/s1/message", R"({"parts":[{"text":"B"}]})").status, 200);
    const Reply fetched_b = sync(with_worker(state_of("s1", "fetch_task"), {a}));
    ASSERT_EQ(fetched_b.body["type"], "prompt_delivery") << fetched_b.body;
    ASSERT_EQ(parts_of(fetched_b), "B");
    const std::int64_t b = id_of(fetched_b);
    ASSERT_EQ(client().post_json("/api/sessions/s1/message", R"({"parts":[{"text":"C"}]})").status, 200);

    // A ended while B's fetch was under way; B runs now.
    json reported = with_worker(state_of("s1", "running"), {a, b});
    reported["sessionResult"] = result_of(a, false);
    const Reply after_a = sync(reported);
    ASSERT_EQ(after_a.body, json({{"type", "task_available"}, {"sessionId", "s1"}}));
    const Reply fetched_c = sync(with_worker(state_of("s1", "fetch_task"), {b}));
    ASSERT_EQ(fetched_c.body["type"], "prompt_delivery") << fetched_c.body;
    EXPECT_EQ(parts_of(fetched_c), "C") << "B was handed out a second time";
    if (c.names_tasks) {
      // A worker that names what it holds is not handed it again by a fetch.
      EXPECT_EQ(sync(with_worker(state_of("s1", "fetch_task"), {b, id_of(fetched_c)})).body,
                json({{"type", "no_action"}}));
    }

    // B's turn ends with C waiting in the worker: C stays stored.
    reported = with_worker(state_of("s1", "running"), {b, id_of(fetched_c)});
    reported["sessionResult"] = result_of(b, true);
    ASSERT_EQ(sync(reported).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = 's1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE task_payload LIKE '%\"C\"%'"), 1);

    reported = with_worker(state_of("s1", "waiting_for_event"), {id_of(fetched_c)});
    reported["sessionResult"] = result_of(id_of(fetched_c), false);
    ASSERT_EQ(sync(reported).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = 's1'"), 0);
    EXPECT_EQ(status_of("sessions", "s1"), "input-required");
  }
}

// A worker that lost its session does not take it back. The worker goes
// quiet and the liveness scan resubmits its session; when it comes back its
// syncs are told to let the session go, its fetch is handed nothing, its late
// result and output change nothing, and the next scan leaves the session
// waiting for a claim with its task. A worker claims it and runs it; the old
// worker still gets nothing. Alike for an old worker with an id and without.
TEST_P(WorkerSync, AWorkerWhoseSessionWasResubmittedIsToldToLetItGo) {
  struct Case {
    const char* name;
    std::optional<std::string> old_worker;
  };
  for (const Case& c : {Case{"named", "w-old"}, Case{"without an id", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"task_queue", "events", "sessions", "executions"}) {
      exec(fmt::format("DELETE FROM {}", table));
    }
    root("submitted", "submitted");
    exec("UPDATE sessions SET agent_session_id = 'agent-s1', cwd = '/tmp' WHERE id = 's1'");
    enqueue("e1", "s1", kTask);
    const auto from_old = [&](json body) {
      if (c.old_worker) body["workerId"] = *c.old_worker;
      return body;
    };
    const auto from_new = [](json body) {
      body["workerId"] = "w-new";
      return body;
    };
    const json complete = {{"type", "session_complete"}, {"sessionId", "s1"}};

    const Reply assigned = sync(from_old(json::object()));
    ASSERT_EQ(assigned.body["type"], "session_assigned") << assigned.body;
    ASSERT_EQ(sync(from_old(state_of("s1", "idle"))).body, json({{"type", "no_action"}}));

    // The old worker goes quiet; the scan resubmits the session.
    with_conn([](scheduler::db::Conn& conn) {
      lwtest::run::set_ts(conn, "sessions", "s1", "last_progress_at", kLongAgo);
      lwtest::run::set_ts(conn, "sessions", "s1", "updated_at", kLongAgo);
    });
    scan();
    ASSERT_EQ(status_of("sessions", "s1"), "submitted");
    ASSERT_EQ(queued_payloads("s1").size(), 1U);
    const auto events_before = count("SELECT COUNT(*) AS n FROM events");

    // The old worker comes back.
    EXPECT_EQ(sync(from_old(state_of("s1", "running"))).body, complete);
    EXPECT_EQ(sync(from_old(state_of("s1", "fetch_task"))).body, complete);
    json late = from_old(state_of("s1", "waiting_for_event"));
    late["sessionResult"] = {{"sessionId", "s1"},
                             {"agentSessionId", "agent-late"},
                             {"turnMessages", json::array({{{"msgSeq", 1}, {"payload", {{"text", "late"}}}}})}};
    EXPECT_EQ(sync(late).body, complete);
    json late_event = {{"sessionId", "s1"}, {"executionId", "e1"}, {"msgSeq", 2}, {"payload", {{"text", "late"}}}};
    if (c.old_worker) late_event["workerId"] = *c.old_worker;
    EXPECT_EQ(client().post_json("/api/worker/events", late_event.dump()).status, 201);
    EXPECT_EQ(status_of("sessions", "s1"), "submitted");
    EXPECT_EQ(queued_payloads("s1").size(), 1U) << "the resubmission's task is still waiting for a claim";
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), events_before) << "late output is not stored";
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE agent_session_id = 'agent-s1'"), 1);

    // The next scan does not fail the session for want of a task.
    with_conn([](scheduler::db::Conn& conn) {
      lwtest::run::set_ts(conn, "sessions", "s1", "updated_at", kLongAgo);
    });
    scan();
    EXPECT_EQ(status_of("sessions", "s1"), "submitted");

    // A worker claims it; the old one still gets nothing and changes nothing.
    const Reply claimed = sync(from_new(json::object()));
    ASSERT_EQ(claimed.body["type"], "session_assigned") << claimed.body;
    EXPECT_EQ(sync(from_old(state_of("s1", "fetch_task"))).body, complete);
    json stale_result = from_old(state_of("s1", "waiting_for_event"));
    stale_result["sessionResult"] = {{"sessionId", "s1"}};
    EXPECT_EQ(sync(stale_result).body, complete);
    EXPECT_EQ(status_of("sessions", "s1"), "working");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = 's1'"), 1)
        << "the new holder's task waits for its turn to be reported";
    json reported = from_new(state_of("s1", "waiting_for_event"));
    const std::int64_t claimed_task = claimed.body["task"].value("taskId", std::int64_t{0});
    reported["sessionResult"] = {{"sessionId", "s1"}, {"taskIds", json::array({claimed_task})}};
    EXPECT_EQ(sync(reported).body, json({{"type", "no_action"}}));
    EXPECT_EQ(status_of("sessions", "s1"), "input-required");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = 's1'"), 0);
  }
}

// The old worker of a resubmitted session fetches while another worker
// claims it, round after round: the claim gets the session with its task,
// the old worker is told to let it go, and the task is handed out once.
TEST_P(WorkerSync, AClaimRacingTheOldWorkerHandsTheTaskOutOnce) {
  auto old_worker = new_client();
  auto new_worker = new_client();
  for (int round = 0; round < 20; ++round) {
    const std::string execution = fmt::format("e{}", round);
    const std::string session = fmt::format("s{}", round);
    add_execution(execution);
    add_session({.id = session, .execution_id = execution});
    exec("UPDATE sessions SET agent_session_id = 'agent', cwd = '/tmp' WHERE id = ?", {session});
    enqueue(execution, session, kTask);
    json claim{{"workerId", "w-old"}};
    ASSERT_EQ(sync(*old_worker, claim).body["type"], "session_assigned");
    // The old worker goes quiet; the scan resubmits its session.
    with_conn([&](scheduler::db::Conn& conn) {
      lwtest::run::set_ts(conn, "sessions", session, "last_progress_at", kLongAgo);
      lwtest::run::set_ts(conn, "sessions", session, "updated_at", kLongAgo);
    });
    scan();
    ASSERT_EQ(status_of("sessions", session), "submitted");
    std::atomic<bool> go{false};
    auto racing = [&](lwtest::HttpClient& http, json body) {
      return std::async(std::launch::async, [&, body = std::move(body)] {
        while (!go.load()) std::this_thread::yield();
        return sync(http, body);
      });
    };
    json fetch = state_of(session, "fetch_task");
    fetch["workerId"] = "w-old";
    auto old_reply = racing(*old_worker, fetch);
    auto new_reply = racing(*new_worker, json{{"workerId", "w-new"}});
    go = true;
    const Reply o = old_reply.get();
    const Reply n = new_reply.get();
    ASSERT_EQ(o.body, json({{"type", "session_complete"}, {"sessionId", session}})) << "round " << round;
    ASSERT_EQ(n.body["type"], "session_assigned") << "round " << round << ": " << n.body;
    ASSERT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ?", {session}), 1);
    ASSERT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ? AND handed_out_at IS NOT NULL",
                    {session}),
              1);
    // The worker that lost the race learns it at its next sync too.
    ASSERT_EQ(sync(*old_worker, fetch).body, json({{"type", "session_complete"}, {"sessionId", session}}));
  }
}

// A stop acknowledged while the execution has already left "working" keeps
// the session's move and says why the execution stayed.
TEST_P(WorkerSync, AStopAcknowledgedAfterTheExecutionMovedOnIsReported) {
  root("working", "working");
  auto stopped = client().post_json("/api/sessions/s1/stop", "{}");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  exec("UPDATE executions SET status = 'input-required' WHERE id = 'e1'");
  const std::string out = lwtest::capture_stdout([&] {
    const Reply acknowledged =
        sync({{"sessionResult", {{"sessionId", "s1"}, {"errorKind", "stopped_by_user"}}},
              {"sessionState", {{"sessionId", "s1"}, {"status", "waiting_for_event"}}}});
    EXPECT_EQ(acknowledged.status, 200);
  });
  EXPECT_EQ(status_of("sessions", "s1"), "input-required");
  bool warned = false;
  for (const auto& line : lwtest::split_lines(out)) {
    auto parsed = lwtest::parse_log_line(line);
    if (!parsed || parsed->value("level", "") != "WARN") continue;
    if (parsed->dump().find("execution not moved to input-required after stop") == std::string::npos) continue;
    warned = parsed->dump().find("\"e1\"") != std::string::npos && parsed->dump().find("\"s1\"") != std::string::npos;
  }
  EXPECT_TRUE(warned) << out;
}

// A worker taking over a session learns the highest stored message number
// alone, whatever the length of the session's history.
TEST_P(WorkerSync, TheHighestStoredMessageNumberIsAnsweredAlone) {
  root("working", "working");
  add_session({.id = "quiet", .execution_id = "e1", .status = "working"});
  for (std::int64_t seq : {7, 41, 3}) ASSERT_EQ(post_event("s1", "e1", seq, json{{"n", seq}}), 201);
  struct Case {
    const char* session;
    int status;
    json body;
  };
  const Case cases[] = {
      {"s1", 200, json{{"msgSeq", 41}}},
      {"quiet", 200, json{{"msgSeq", 0}}},
      {"missing", 404, json{{"error", "session not found: missing"}}},
  };
  for (const Case& c : cases) {
    auto r = client().get(fmt::format("/api/worker/sessions/{}/msg-seq", c.session));
    EXPECT_EQ(r.status, c.status) << c.session;
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.body) << c.session;
  }
}

LW_INSTANTIATE_BACKENDS(WorkerSync);

}  // namespace
