/*
 * Checks the session messaging endpoints on each database backend. A session sends to another
 * session by posting with its own id as the bearer token and naming the recipient by a
 * slash-joined path of slugs; each test then checks the reply, the stored event, the queued task
 * and the history read. MessagesApi seeds one fixed session tree in SetUp, and its send and
 * send_as helpers build the POST. MessageRaces fires each message at the same moment as an end of
 * its recipient, over separate connections. It then checks that every message was either stored
 * whole before the end or left no trace.
 */
#include "api/messages.hpp"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/run_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "services/rows.hpp"

namespace {

using namespace lwtest::run;
using nlohmann::json;
using scheduler::db::Conn;
namespace rows = lwtest::rows;

// bold-hawk (root, working), its children bold-hawk/calm-lynx (working) and
// bold-hawk/keen-otter (input-required), a submitted and a completed child,
// and a canceled one whose token no longer works.
class MessagesApi : public lwtest::AppTest {
 protected:
  // Seeds execution e1 with a root and five children whose statuses pick the cases below: working
  // and input-required sessions accept messages, submitted and completed ones refuse them, and the
  // canceled one no longer authenticates.
  void SetUp() override {
    lwtest::AppTest::SetUp();
    // The base fixture may have skipped or failed, and seeding without a usable app would only add
    // noise.
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](Conn& c) {
      insert_agent(c);
      insert_execution(c, "e1", "working");
      insert_session(c, {.id = "root-id", .execution_id = "e1", .status = "working", .slug = "bold-hawk"});
      insert_session(c, {.id = "lynx-id", .execution_id = "e1", .parent_session_id = "root-id", .status = "working",
                         .slug = "calm-lynx"});
      insert_session(c, {.id = "otter-id", .execution_id = "e1", .parent_session_id = "root-id",
                         .status = "input-required", .slug = "keen-otter"});
      insert_session(c, {.id = "new-id", .execution_id = "e1", .parent_session_id = "root-id", .status = "submitted",
                         .slug = "new-fox"});
      insert_session(c, {.id = "done-id", .execution_id = "e1", .parent_session_id = "root-id",
                         .status = "completed", .slug = "done-elk"});
      insert_session(c, {.id = "gone-id", .execution_id = "e1", .parent_session_id = "root-id",
                         .status = "canceled", .slug = "gone-owl"});
      // Gives each session a distinct creation time in insertion order, root-id at offset 0
      // through gone-id at offset 5, so no result depends on the clock.
      int second = 0;
      for (const char* id : {"root-id", "lynx-id", "otter-id", "new-id", "done-id", "gone-id"}) {
        set_ts(c, "sessions", id, "created_at", fixed_plus(second++));
      }
    });
  }

  // An empty token leaves the Authorization header out entirely, which is how the missing-header
  // case is produced.
  lwtest::HttpResponse send(std::string_view token, std::string_view body) {
    lwtest::HeaderList headers;
    if (!token.empty()) headers.emplace_back("Authorization", std::string(token));
    return client().post_json("/api/messages", body, headers);
  }
  // The session id becomes the bearer token. The body is built by plain concatenation, so to must
  // hold no quotes, and parts is spliced in as raw JSON text.
  lwtest::HttpResponse send_as(std::string_view session, std::string_view to, std::string_view parts) {
    return send("Bearer " + std::string(session), R"({"to":")" + std::string(to) + R"(","parts":)" +
                                                      std::string(parts) + "}");
  }

  // Counts rows across all sessions, so a zero proves a refused request stored nothing anywhere.
  std::int64_t event_count() {
    std::int64_t n = 0;
    with_conn([&](Conn& c) { n = rows::count(c, "SELECT COUNT(*) AS n FROM events"); });
    return n;
  }
};

// Messages are sent and read back by full name, and a delivered message moves its input-required
// recipient to working.
TEST_P(MessagesApi, DeliversToTheSessionNamedWithTheSendersMark) {
  auto r = send_as("lynx-id", "bold-hawk/keen-otter", R"([{"text":"hello"}])");

  ASSERT_EQ(r.status, 200) << r.body;
  const json reply = r.json();
  // The raw body is checked as well as the parsed one, so the order of keys in the reply is part
  // of what is tested: event_id first and recipient_session_id before session_status.
  EXPECT_EQ(r.body.substr(0, 11), R"({"event_id")");
  EXPECT_LT(r.body.find("recipient_session_id"), r.body.find("session_status"));
  EXPECT_EQ(reply["recipient_session_id"], "otter-id");
  EXPECT_EQ(reply["session_status"], "working");
  // Exactly the three keys above, no more.
  EXPECT_EQ(reply.size(), 3u);

  with_conn([](Conn& c) {
    auto tasks = rows::tasks_of(c, "otter-id");
    ASSERT_EQ(tasks.size(), 1u);
    // The queued task carries the text behind a header line that names the sender's full name and
    // session id, separated from it by a blank line.
    EXPECT_EQ(tasks[0]["message"]["parts"],
              json::array({{{"text", "[message from bold-hawk/calm-lynx \xC2\xB7 session lynx-id]\n\nhello"}}}));
    EXPECT_EQ(rows::status_of(c, "sessions", "otter-id"), "working");
  });
  // The recipient reads it from its history, sender included.
  auto history = client().get("/api/messages?session_id=otter-id");
  ASSERT_EQ(history.status, 200) << history.body;
  ASSERT_EQ(history.json().size(), 1u);
  const json item = history.json()[0];
  // History gives back the sender separately and the body without the header, and the expectations
  // show the sender is kept as a trailing data part of type sender.
  EXPECT_EQ(item["sender"], json({{"name", "bold-hawk/calm-lynx"}, {"session_id", "lynx-id"}}));
  EXPECT_EQ(item["body"], "hello");
  EXPECT_EQ(item["parts"].back()["data"]["type"], "sender");
  // A history item's id is the event_id the sender got back.
  EXPECT_EQ(item["id"], reply["event_id"]);
}

TEST_P(MessagesApi, RecipientsAreWholeNamesInTheCallersExecution) {
  with_conn([](Conn& c) {
    // Another execution with a session of the same name, and a sibling whose
    // empty slug makes its name the first 8 characters of its id: "keen-ott".
    insert_execution(c, "e2", "working");
    insert_session(c, {.id = "other-root", .execution_id = "e2", .status = "working", .slug = "bold-hawk"});
    insert_session(c, {.id = "keen-ott-1", .execution_id = "e1", .parent_session_id = "root-id",
                       .status = "working", .slug = "keen-ott"});
    insert_session(c, {.id = "keen-ott-2", .execution_id = "e1", .parent_session_id = "root-id",
                       .status = "working", .slug = ""});
  });
  struct Case {
    const char* to;
    int status;
    const char* error;
  };
  // A name matches only as a whole, exactly as written. A bare slug, a change of case, a trailing
  // space or a session id all miss. bold-hawk/keen-ott is 409 because keen-ott-1 matches by slug
  // and keen-ott-2 matches by the fallback from its empty slug. A correct name still gets 409 when
  // its session is submitted or completed.
  const Case cases[] = {
      {"keen-otter", 404, "no agent found with name: keen-otter"},
      {"Bold-Hawk", 404, "no agent found with name: Bold-Hawk"},
      {"bold-hawk/keen-otter ", 404, "no agent found with name: bold-hawk/keen-otter "},
      {"otter-id", 404, "no agent found with name: otter-id"},
      {"bold-hawk/keen-ott", 409, "ambiguous recipient: 2 sessions match name 'bold-hawk/keen-ott'"},
      {"bold-hawk/new-fox", 409, "session cannot accept messages (current status: submitted)"},
      {"bold-hawk/done-elk", 409, "session cannot accept messages (current status: completed)"},
  };
  for (const Case& k : cases) {
    auto r = send_as("lynx-id", k.to, R"([{"text":"hi"}])");
    EXPECT_EQ(r.status, k.status) << k.to;
    EXPECT_EQ(r.json(), json({{"error", k.error}})) << k.to;
  }
  // None of the refused cases stored an event.
  EXPECT_EQ(event_count(), 0);
  // Its own name reaches the caller itself.
  auto self = send_as("lynx-id", "bold-hawk/calm-lynx", R"([{"text":"note to self"}])");
  EXPECT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.json()["recipient_session_id"], "lynx-id");
}

// Authentication is checked before the body is read or validated.
TEST_P(MessagesApi, AuthenticationComesFirst) {
  struct Case {
    std::string token;
    const char* body;
    int status;
    json answer;
  };
  // The first body is not JSON, yet the answer is 401. The scheme matches in any case, as bEaReR
  // shows. A canceled sender gets 404 session_terminated rather than 401. Text made only of spaces
  // counts as empty.
  const Case cases[] = {
      {"", "not json", 401, {{"detail", "missing Authorization header"}, {"error", "unauthorized"}}},
      {"Basic dXNlcjpwYXNz", R"({"to":"bold-hawk","parts":[{"text":"x"}]})", 401,
       {{"detail", "invalid Authorization format, expected Bearer <token>"}, {"error", "unauthorized"}}},
      {"Bearer nobody", R"({"to":"bold-hawk","parts":[{"text":"x"}]})", 401,
       {{"detail", "session not found"}, {"error", "unauthorized"}}},
      {"Bearer gone-id", R"({"to":"bold-hawk","parts":[{"text":"x"}]})", 404,
       {{"detail", "session is in terminal state"}, {"error", "session_terminated"}}},
      {"bEaReR lynx-id", R"({"to":"bold-hawk","parts":[]})", 400, {{"error", "parts must be non-empty"}}},
      {"Bearer lynx-id", R"({"to":"bold-hawk","parts":[{"text":"  "}]})", 400,
       {{"error", "parts must contain at least one non-empty text part or file part with bytes"}}},
  };
  for (const Case& k : cases) {
    auto r = send(k.token, k.body);
    EXPECT_EQ(r.status, k.status) << k.token;
    EXPECT_EQ(r.json(), k.answer) << k.token;
    // Every 401 also carries a Bearer challenge header.
    if (k.status == 401) {
      EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    }
  }
  EXPECT_EQ(event_count(), 0);
}

// History lists only message events of the named session, after an exclusive since_id, and
// tolerates payloads that do not parse.
TEST_P(MessagesApi, HistoryListsMessageEventsAfterAnId) {
  std::vector<std::int64_t> ids;
  with_conn([&](Conn& c) {
    // Inserts straight into events for otter-id and records each returned id in order, so ids[0]
    // to ids[3] map to the four calls below.
    auto add = [&](const char* type, const char* payload) {
      auto row = c.fetch_one(
          "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ('e1', 'otter-id', ?, ?) "
          "RETURNING id",
          {type, payload});
      ASSERT_TRUE(row.has_value());
      ids.push_back(row->i64("id").value());
    };
    add("message", R"({"parts":[{"text":"a"},{"data":{}},{"text":7},{"text":"b"}],"role":"ROLE_USER"})");
    add("state_change", R"({"from":"input-required","to":"working"})");
    add("message", "not json");
    add("message",
        R"({"parts":[{"text":"x"},{"data":{"type":"sender","name":5}}],"role":"ROLE_USER"})");
    // A message on another session, which otter-id's history must leave out.
    exec(c, "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ('e1', 'lynx-id', 'message', '{}')");
  });

  auto all = client().get("/api/messages?session_id=otter-id&since_id=-1");
  ASSERT_EQ(all.status, 200) << all.body;
  const json items = all.json();
  // Three items: the two parsed messages and the unparseable one, without the state_change event
  // or the lynx message.
  ASSERT_EQ(items.size(), 3u);
  // The body joins only the string text parts with newlines, so the data part and the numeric text
  // are skipped while all four parts are still returned.
  EXPECT_EQ(items[0]["body"], "a\nb");
  EXPECT_TRUE(items[0]["sender"].is_null());
  EXPECT_EQ(items[0]["parts"].size(), 4u);
  EXPECT_TRUE(items[0]["created_at"].get<std::string>().ends_with("+00:00"));
  // A payload that does not parse is still listed, with a null sender, an empty body and no parts.
  EXPECT_EQ(items[1], json({{"id", ids[2]}, {"sender", nullptr}, {"body", ""}, {"parts", json::array()},
                            {"created_at", items[1]["created_at"]}}));
  // A sender part whose name is not a string yields empty strings for both sender fields instead
  // of an error.
  EXPECT_EQ(items[2]["sender"], json({{"name", ""}, {"session_id", ""}}));
  EXPECT_EQ(all.body.substr(0, 7), R"([{"id":)");

  // since_id is exclusive: after ids[2] only ids[3] remains, and after ids[3] the list is empty.
  auto after = client().get("/api/messages?session_id=otter-id&since_id=" + std::to_string(ids[2]));
  ASSERT_EQ(after.json().size(), 1u);
  EXPECT_EQ(after.json()[0]["id"], ids[3]);
  EXPECT_EQ(client().get("/api/messages?session_id=otter-id&since_id=" + std::to_string(ids[3])).body, "[]");
  // Past PostgreSQL's 32-bit id column.
  EXPECT_EQ(client().get("/api/messages?session_id=otter-id&since_id=4294967296").body, "[]");

  // An unknown session answers 404, a missing session_id 400 and a non-numeric since_id 400.
  EXPECT_EQ(client().get("/api/messages?session_id=nope").status, 404);
  EXPECT_EQ(client().get("/api/messages").status, 400);
  EXPECT_EQ(client().get("/api/messages?session_id=otter-id&since_id=x").status, 400);
}

LW_INSTANTIATE_BACKENDS(MessagesApi);

// A message and the end of its recipient (its execution's cancel or
// complete, or its own cancel), sent at the same moment over separate
// connections, for many executions at once. A
// message answered 200 was stored, queued and moved its session before the
// end reached the session; one answered otherwise left nothing behind.
class MessageRaces : public lwtest::AppTest {};

// Each run has its own execution, so the 96 runs (8 modes × 12) cannot disturb one another.
TEST_P(MessageRaces, AMessageLandsWholeBeforeTheEndOrNotAtAll) {
  struct Mode {
    bool from_sibling;  // POST /api/messages from the child, else the operator's message
    bool to_child;      // the operator's message goes to the child, else to the root
    bool cancel;        // cancel, else complete
    const char* status;  // of the execution and of the recipient
    bool end_session = false;  // the recipient's own cancel, else its execution's end
  };
  // The modes mix sender route, recipient, end kind and starting status. Only the last two end the
  // recipient session itself.
  const Mode modes[] = {
      {false, false, true, "input-required"}, {false, false, false, "working"}, {false, true, true, "working"},
      {false, true, false, "input-required"}, {true, false, true, "working"},   {true, false, false, "input-required"},
      {false, false, true, "working", true},  {false, true, true, "input-required", true},
  };
  constexpr int kPerMode = 12;
  struct Run {
    Mode mode;
    std::string execution, root, child, recipient, marker;
    lwtest::HttpResponse message, end;
  };
  std::vector<Run> runs;
  for (const Mode& mode : modes) {
    for (int n = 0; n < kPerMode; ++n) {
      const std::string i = std::to_string(runs.size());
      // The marker ends in "|", so the LIKE pattern for run 1, "%race-1|%", cannot also match run
      // 10's "race-10|".
      Run run{mode, "e" + i, "r" + i, "k" + i, "", "race-" + i + "|", {}, {}};
      // The sibling route always posts to bold-hawk, the root, and both from_sibling modes have
      // to_child false, so recipient and target agree.
      run.recipient = mode.to_child ? run.child : run.root;
      runs.push_back(std::move(run));
    }
  }
  with_conn([&](Conn& c) {
    insert_agent(c);
    for (const Run& run : runs) {
      insert_execution(c, run.execution, run.mode.status);
      insert_session(c, {.id = run.root, .execution_id = run.execution, .status = run.mode.status,
                         .slug = "bold-hawk"});
      insert_session(c, {.id = run.child, .execution_id = run.execution, .parent_session_id = run.root,
                         .status = run.mode.to_child ? run.mode.status : "working", .slug = "calm-lynx"});
      set_ts(c, "sessions", run.root, "created_at", fixed_plus(0));
      set_ts(c, "sessions", run.child, "created_at", fixed_plus(1));
    }
  });

  // Two threads per run each connect first and then wait, so all 192 requests are released
  // together.
  std::latch start(static_cast<std::ptrdiff_t>(2 * runs.size()));
  std::vector<std::jthread> threads;
  for (Run& run : runs) {
    // runs is not resized after this point, so the threads' references to their run stay valid.
    threads.emplace_back([&] {
      lwtest::HttpClient http("127.0.0.1", port());
      http.connect();
      const std::string parts = R"([{"text":")" + run.marker + R"("}])";
      start.arrive_and_wait();
      // The sibling route authenticates as the child. The operator route posts to the session path
      // with no Authorization header.
      run.message = run.mode.from_sibling
                        ? http.post_json("/api/messages", R"({"to":"bold-hawk","parts":)" + parts + "}",
                                         {{"Authorization", "Bearer " + run.child}})
                        : http.post_json("/api/sessions/" + run.recipient + "/message", R"({"parts":)" + parts + "}");
    });
    // threads.size() is 2i+1 here because the message thread was just added, so halving gives the
    // run index i. Run 5, for example, gets 11/2 = 5, 5 % 4 = 1, one read before its end.
    threads.emplace_back([&, lead = threads.size() / 2 % 4] {
      lwtest::HttpClient http("127.0.0.1", port());
      http.connect();
      start.arrive_and_wait();
      // A few reads first for some of the runs, so that messages land on
      // both sides of the end.
      for (std::size_t read = 0; read < lead; ++read) http.get("/api/executions/" + run.execution);
      run.end = run.mode.end_session
                    ? http.post_json("/api/sessions/" + run.recipient + "/cancel", "{}")
                    : http.post_json("/api/executions/" + run.execution + (run.mode.cancel ? "/cancel" : "/complete"),
                                     "{}");
    });
  }
  // Clearing the jthreads joins every one of them before any result is read.
  threads.clear();

  int delivered = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.execution + " " + run.message.body);
    // The end always succeeds, whichever request reached the session first.
    EXPECT_EQ(run.end.status, 200) << run.end.body;
    std::int64_t stored = 0, queued = 0, ended_at = 0, last_message = 0;
    std::string recipient_status;
    with_conn([&](Conn& c) {
      const std::string like = "%" + run.marker + "%";
      stored = rows::count(c, "SELECT COUNT(*) AS n FROM events WHERE event_type = 'message' AND payload LIKE ?",
                           {like});
      queued = rows::count(c, "SELECT COUNT(*) AS n FROM task_queue WHERE task_payload LIKE ?", {like});
      // The first state change of the recipient into canceled or completed, which is the end's
      // event.
      ended_at = rows::count(c,
                             "SELECT MIN(id) AS n FROM events WHERE session_id = ? AND event_type = 'state_change' "
                             "AND (payload LIKE '%\"to\":\"canceled\"%' OR payload LIKE '%\"to\":\"completed\"%')",
                             {run.recipient});
      // The newest message event of the recipient, or 0 when none was stored.
      last_message = rows::count(
          c, "SELECT COALESCE(MAX(id), 0) AS n FROM events WHERE session_id = ? AND event_type = 'message'",
          {run.recipient});
      recipient_status = rows::status_of(c, "sessions", run.recipient);
    });
    EXPECT_TRUE(recipient_status == "canceled" || recipient_status == "completed") << recipient_status;
    // Event ids follow insertion order, so any stored message must sit below the end's event.
    EXPECT_LT(last_message, ended_at) << "no message is stored for a session after its end";
    // A delivered message must have stored exactly one event and queued exactly one task, and that
    // event must be the recipient's last message.
    if (run.message.status == 200) {
      ++delivered;
      const json reply = run.message.json();
      EXPECT_EQ(reply["session_status"], "working");
      if (reply.contains("execution_status")) {
        EXPECT_TRUE(reply["execution_status"] == "working" || reply["execution_status"] == "input-required")
            << "a delivered message reports the execution it reached, which had not ended";
      }
      EXPECT_EQ(stored, 1);
      EXPECT_EQ(queued, 1);
      EXPECT_EQ(last_message, reply["event_id"].get<std::int64_t>());
    } else {
      // Refusals are 409. The sibling route may also answer 404, as when its sender's own session
      // is already terminal.
      EXPECT_TRUE(run.message.status == 409 || (run.mode.from_sibling && run.message.status == 404));
      EXPECT_EQ(stored, 0) << "a refused message stores nothing";
      EXPECT_EQ(queued, 0) << "a refused message queues nothing";
    }
  }
  // The number delivered varies from run to run, so it is only recorded in the test report, not
  // asserted.
  RecordProperty("delivered", delivered);
}

LW_INSTANTIATE_BACKENDS(MessageRaces);

}  // namespace
