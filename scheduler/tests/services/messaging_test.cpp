/*
 * Tests the messaging service. It checks which message parts count as content, where a sender
 * prefix lands on the parts of a queued task, and how a stop request is taken. Against each
 * database backend, it also checks how a delivery stores a message event, moves idle sessions to
 * working, queues a task and wakes the queue. The Messaging fixture seeds one agent and builds a
 * root and child session tree for each case. Its helpers read sessions, tasks and stored events
 * through pooled connections, and deliver hands deliver_to_session its own stop set, so each test
 * can inspect stops_ after a delivery.
 */
#include "services/messaging.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sessions.hpp"
#include "services/service_fixture.hpp"

namespace scheduler::services::messaging {
namespace {

using namespace lwtest::run;
using nlohmann::json;

// The name and session id here are the source of kPrefix and of the sender data part expected in
// the delivery tests, so changing either means changing those expected strings.
const MessageSender kSender{"bold-hawk/calm-lynx", "S"};
// The prefix ends in a blank line so the sent text starts its own paragraph; when no part has a
// text, the task-parts case expects the bracketed header alone, without the two newlines.
const std::string kPrefix = "[message from bold-hawk/calm-lynx \xC2\xB7 session S]\n\n";

// A string text decides alone: it counts only if it is not all white space, Unicode included, and
// a present raw is then ignored. With no string text, a string raw decides the same way, and a url
// alone counts. Non-object parts and data-only parts never count, and one part with content is
// enough for the whole list.
TEST(PartsHaveContent, AStringTextDecidesItsPartAlone) {
  struct Case {
    const char* parts;
    bool content;
  };
  const Case cases[] = {
      {R"([])", false},
      {R"([{"text":"hi"}])", true},
      {R"([{"text":"   "}])", false},
      {R"([{"text":"\u3000\n"}])", false},                     // Unicode white space only
      {R"([{"text":"  ","raw":"aGk="}])", false},              // a blank string text settles it
      {R"([{"raw":"","url":"http://x"}])", false},             // so does an empty string raw
      {R"([{"text":5,"raw":"aGk="}])", true},                  // a text that is no string is ignored
      {R"([{"url":"http://x"}])", true},
      {R"(["hello", 7, null])", false},                        // parts that are not objects
      {R"([{"data":{"text":"x"}}])", false},
      {R"([{"text":""},{"raw":"aGk=","mediaType":"image/png"}])", true},
  };
  for (const Case& k : cases) {
    const auto parts = json::parse(k.parts).get<std::vector<json>>();
    EXPECT_EQ(parts_have_content(parts), k.content) << k.parts;
  }
}

// Without a sender the parts come back unchanged. With one, the first part that has a text key
// gets kPrefix before its text, and that part keeps only its text, so "type" is dropped. A
// non-string text such as 7 becomes the bare prefix. When no part has a text, a new leading part
// holding the header without its newlines is put before the others.
TEST(TaskParts, SenderPrefixGoesOnTheFirstPartWithAText) {
  struct Case {
    const char* parts;
    bool with_sender;
    json expected;
  };
  const Case cases[] = {
      {R"([{"text":"a"},{"text":"b"}])", false, json::parse(R"([{"text":"a"},{"text":"b"}])")},
      {R"([{"text":"hello"}])", true, json::array({{{"text", kPrefix + "hello"}}})},
      {R"([{"data":{"k":1}},{"text":"one","type":"text"},{"text":"two"}])", true,
       json::array({{{"data", {{"k", 1}}}}, {{"text", kPrefix + "one"}}, {{"text", "two"}}})},
      {R"([{"text":7}])", true, json::array({{{"text", kPrefix}}})},
      {R"([{"data":{"k":1}}])", true,
       json::array({{{"text", "[message from bold-hawk/calm-lynx \xC2\xB7 session S]"}}, {{"data", {{"k", 1}}}}})},
  };
  for (const Case& k : cases) {
    const auto parts = json::parse(k.parts).get<std::vector<json>>();
    // nullopt must leave the parts exactly as given, as the first case checks.
    auto sender = k.with_sender ? std::optional(kSender) : std::nullopt;
    EXPECT_EQ(json(task_parts(parts, sender)), k.expected) << k.parts;
  }
}

// take_stop_request returns whether the id was there and erases only that id; a miss on an empty
// set just returns false.
TEST(StopRequests, TakeRemovesOnlyWhatIsThere) {
  app::StopRequests stops;
  EXPECT_FALSE(take_stop_request(stops, "s1"));
  stops.insert("s1");
  stops.insert("s2");
  EXPECT_TRUE(take_stop_request(stops, "s1"));
  EXPECT_FALSE(stops.contains("s1"));
  EXPECT_TRUE(stops.contains("s2"));
}

class Messaging : public lwtest::ServiceTest {
 protected:
  // If the base setup skipped or failed, there is no database to seed, so it returns before
  // inserting the agent.
  void SetUp() override {
    lwtest::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](db::Conn& c) { insert_agent(c); });
  }

  // An execution with a root session "r" and a child "k".
  void tree(std::string_view exec_status, std::string_view root_status, std::string_view child_status = "working") {
    // Every session belongs to execution "e1", so the tests read execution-level events under that
    // id.
    with_conn([&](db::Conn& c) {
      insert_execution(c, "e1", exec_status);
      insert_session(c, {.id = "r", .execution_id = "e1", .status = std::string(root_status)});
      insert_session(c, {.id = "k", .execution_id = "e1", .parent_session_id = "r", .status = std::string(child_status)});
    });
  }

  db::Session read(std::string_view id) {
    db::Session s;
    // Calling value() makes a missing row fail loudly instead of returning a default session.
    with_conn([&](db::Conn& c) { s = db::sessions::get_by_id(c, id).value(); });
    return s;
  }

  Result<DeliveryOutcome> deliver(const db::Session& s, const char* parts, std::optional<MessageSender> sender = {}) {
    // run drives the delivery coroutine to completion; the parts are parsed from JSON text so that
    // each case can stay a literal.
    return run(deliver_to_session(pool(), queue(), events(), stops_, s,
                                  json::parse(parts).get<std::vector<json>>(), std::move(sender)));
  }

  std::vector<json> tasks_of(std::string_view session_id) {
    std::vector<json> out;
    with_conn([&](db::Conn& c) { out = lwtest::rows::tasks_of(c, session_id); });
    return out;
  }

  // (type, payload) of every event of the execution, in id order.
  std::vector<std::pair<std::string, json>> events_of(std::string_view execution_id) {
    std::vector<std::pair<std::string, json>> out;
    with_conn([&](db::Conn& c) {
      // Ordering by id gives the order in which the events were stored, which the delivery test
      // relies on: the message first, then the state changes.
      auto rows =
          c.fetch_all("SELECT event_type, payload FROM events WHERE execution_id = ? ORDER BY id", {execution_id});
      // An ASSERT inside the lambda only leaves the lambda, so out stays empty and the caller's
      // size checks then fail.
      ASSERT_TRUE(rows.has_value());
      for (const auto& row : *rows) {
        out.emplace_back(row.text("event_type").value(), json::parse(row.text("payload").value()));
      }
    });
    return out;
  }

  // The deliveries take this set by reference, so the tests see which stop requests a delivery
  // took and which it left.
  app::StopRequests stops_;
};

// Working and submitted sessions are left alone, with no events. An input-required session moves
// to working with one session state_change. The execution follows only when the session is the
// root and the execution was input-required or submitted. A working or completed execution stays
// as it is, and a child never moves the execution.
TEST_P(Messaging, TransitionMovesIdleSessionsAndARootsExecution) {
  struct Case {
    const char* exec_status;
    const char* session;  // "r" (root) or "k" (child)
    const char* session_status;
    TransitionOutcome expected;
    std::vector<json> session_events;
    std::vector<json> execution_events;
  };
  const json ir_to_working = {{"from", "input-required"}, {"to", "working"}};
  const Case cases[] = {
      {"working", "r", "working", {"working", "working", false}, {}, {}},
      {"submitted", "r", "submitted", {"submitted", "submitted", false}, {}, {}},
      {"input-required", "r", "input-required", {"working", "working", true}, {ir_to_working}, {ir_to_working}},
      {"submitted", "r", "input-required", {"working", "working", true}, {ir_to_working},
       {{{"from", "submitted"}, {"to", "working"}}}},
      {"working", "r", "input-required", {"working", "working", true}, {ir_to_working}, {}},
      {"completed", "r", "input-required", {"working", "completed", true}, {ir_to_working}, {}},
      {"input-required", "k", "input-required", {"working", "input-required", true}, {ir_to_working}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.exec_status << " " << k.session << " " << k.session_status);
    // The tables are emptied between cases so that events and rows from an earlier case cannot add
    // to this case's counts.
    with_conn([](db::Conn& c) {
      exec(c, "DELETE FROM sessions");
      exec(c, "DELETE FROM events");
      exec(c, "DELETE FROM executions");
    });
    // Only the session under test gets the case's status; the other one stays working.
    tree(k.exec_status, k.session == std::string("r") ? k.session_status : "working",
         k.session == std::string("k") ? k.session_status : "working");
    // The subscription is taken before the transition so every published change is caught. The
    // drained count must equal the stored session and execution changes, so each stored change is
    // also published.
    auto rx = events().subscribe();

    auto out = run(transition_to_working(pool(), events(), read(k.session)));

    ASSERT_TRUE(out.has_value()) << out.error().debug();
    EXPECT_EQ(out->session_status, k.expected.session_status);
    EXPECT_EQ(out->execution_status, k.expected.execution_status);
    EXPECT_EQ(out->transitioned, k.expected.transitioned);
    EXPECT_EQ(state_changes("e1", k.session), k.session_events);
    // An empty session id selects the execution's own state changes.
    EXPECT_EQ(state_changes("e1", ""), k.execution_events);
    EXPECT_EQ(drain(rx).size(), k.session_events.size() + k.execution_events.size());
  }
}

// The idle root moves, and so does its execution, so three events are stored: the message, then
// two state changes. The pending stop for "r" is taken, the task carries the parts as sent with
// role ROLE_USER, and the queue is woken.
TEST_P(Messaging, DeliveryToAnIdleRootStoresMovesClearsTheStopAndQueues) {
  tree("input-required", "input-required");
  stops_.insert("r");
  // The ticket is taken before the delivery so that a wake during the delivery is observed.
  auto ticket = queue::wait_ticket(queue());

  auto out = deliver(read("r"), R"([{"text":"a"},{"text":"b"}])");

  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_EQ(out->session_status, "working");
  EXPECT_EQ(out->execution_status, "working");
  const auto stored = events_of("e1");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].first, "message");
  EXPECT_EQ(stored[0].second, json::parse(R"({"parts":[{"text":"a"},{"text":"b"}],"role":"ROLE_USER"})"));
  EXPECT_EQ(stored[1].first, "state_change");
  EXPECT_EQ(stored[2].first, "state_change");
  // The returned event_id must be the stored message row, not one of the state changes.
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM events WHERE id = ? AND event_type = 'message'", {out->event_id}),
            1);
  EXPECT_FALSE(stops_.contains("r"));
  EXPECT_EQ(tasks_of("r"), std::vector<json>{json::parse(
                               R"({"message":{"parts":[{"text":"a"},{"text":"b"}],"role":"ROLE_USER"}})")});
  EXPECT_TRUE(woken(ticket));
}

// The stored event keeps the part exactly as sent, with its type, and gets a data part naming the
// sender appended. The queued task instead gets the prefixed text with the other keys dropped.
TEST_P(Messaging, DeliveryFromASessionMarksTheEventAndPrefixesTheTask) {
  tree("working", "working", "working");
  stops_.insert("k");  // a stop for a session that keeps working stays pending

  auto out = deliver(read("k"), R"([{"text":"hello","type":"text"}])", kSender);

  ASSERT_TRUE(out.has_value()) << out.error().debug();
  const auto stored = events_of("e1");
  ASSERT_EQ(stored.size(), 1u) << "no state change for a working session";
  EXPECT_EQ(stored[0].second["parts"],
            json::parse(R"([{"text":"hello","type":"text"},
                            {"data":{"name":"bold-hawk/calm-lynx","session_id":"S","type":"sender"}}])"));
  const json task = {{"message", {{"parts", {{{"text", kPrefix + "hello"}}}}, {"role", "ROLE_USER"}}}};
  EXPECT_EQ(tasks_of("k"), std::vector<json>{task});
  EXPECT_TRUE(stops_.contains("k"));
}

// A submitted child and a canceled session are both refused with a conflict naming their current
// status, and no event is stored.
TEST_P(Messaging, RefusedDeliveriesQueueNothing) {
  tree("working", "working", "submitted");
  with_conn([](db::Conn& c) {
    insert_session(c, {.id = "done", .execution_id = "e1", .parent_session_id = "r", .status = "canceled"});
  });
  for (const char* id : {"k", "done"}) {
    auto out = deliver(read(id), R"([{"text":"x"}])");
    ASSERT_FALSE(out.has_value()) << id;
    EXPECT_EQ(out.error(), ApiError::conflict(fmt::format("session cannot accept messages (current status: {})",
                                                          read(id).status)));
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM events"), 0);

  // Ended after the caller read it: the row as it stands decides, and an
  // ended session takes nothing, neither the message nor a task.
  struct Stale {
    const char* read_as;
    const char* now;
  };
  // Each case is read with one status and then changed to an ended one before the delivery.
  const Stale stale_cases[] = {{"input-required", "canceled"}, {"working", "canceled"}, {"working", "completed"}};
  int n = 0;
  for (const Stale& k : stale_cases) {
    const std::string id = "stale-" + std::to_string(n++);
    with_conn([&](db::Conn& c) {
      insert_session(c, {.id = id, .execution_id = "e1", .parent_session_id = "r", .status = k.read_as});
    });
    const db::Session stale = read(id);
    // The update lands after the read, so the delivery holds a stale snapshot; the error must name
    // the status now in the row, not the read one.
    with_conn([&](db::Conn& c) { exec(c, "UPDATE sessions SET status = ? WHERE id = ?", {k.now, id}); });
    auto out = deliver(stale, R"([{"text":"x"}])");
    ASSERT_FALSE(out.has_value()) << id;
    EXPECT_EQ(out.error(),
              ApiError::conflict(fmt::format("session cannot accept messages (current status: {})", k.now)));
    EXPECT_EQ(status_of("sessions", id), k.now);
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM events WHERE session_id = ?", {id}), 0) << k.read_as;
    EXPECT_TRUE(tasks_of(id).empty()) << k.read_as;
  }

  // A message that cannot be stored changes nothing else.
  fail_event_inserts_for("r");
  with_conn([](db::Conn& c) { exec(c, "UPDATE sessions SET status = 'input-required' WHERE id = 'r'"); });
  auto out = deliver(read("r"), R"([{"text":"x"}])");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message().starts_with("insert event failed: ")) << out.error().message();
  EXPECT_EQ(status_of("sessions", "r"), "input-required");
  EXPECT_TRUE(tasks_of("r").empty());
}

LW_INSTANTIATE_BACKENDS(Messaging);

}  // namespace
}  // namespace scheduler::services::messaging
