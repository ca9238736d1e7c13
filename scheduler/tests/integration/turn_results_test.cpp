// The real server driven by scripted workers over HTTP, on both backends:
// a turn result that a worker sends again (it lost the answer, or the server
// was killed after taking it) is applied once, and a notice that reaches a
// parent no worker holds leaves it claimable with a task a worker can start
// from.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json user_task(std::string_view text) {
  return {{"message", {{"parts", json::array({{{"text", text}}})}, {"role", "ROLE_USER"}}}};
}

json agent_line(std::string_view text) {
  return {{"role", "ROLE_AGENT"}, {"parts", json::array({{{"text", text}}})}};
}

// A worker between turns names no task it holds.
json held(std::string_view session, std::string_view status, std::vector<std::int64_t> tasks = {}) {
  return {{"sessionId", session}, {"status", status}, {"taskIds", tasks}};
}

// How often `needle` occurs in the text parts of a task's message.
int occurrences(const json& payload, std::string_view needle) {
  int n = 0;
  for (const json& part : payload["message"]["parts"]) {
    if (!part.contains("text") || !part["text"].is_string()) continue;
    const std::string text = part["text"];
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  }
  return n;
}

class TurnResults : public lwtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    lwtest::run::insert_agent(conn());  // a resumable agent type
  }

  void TearDown() override {
    stop();
    DbTest::TearDown();
  }

  // A session row with a working directory; a submitted one has a first task.
  void add_session(const lwtest::run::SessionFields& wanted) {
    lwtest::run::insert_session(conn(), wanted);
    lwtest::run::exec(conn(), "UPDATE sessions SET cwd = ? WHERE id = ?", {dir_.path().string(), wanted.id});
    if (wanted.status == "submitted") {
      lwtest::run::exec(conn(), "INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES (?, ?, ?)",
                        {wanted.execution_id, wanted.id, user_task("first " + wanted.id).dump()});
    }
  }

  // The real server without workers; `grace_secs` until its first liveness scan.
  void start(const char* grace_secs = "600") {
    release_conn();
    lwtest::ProcessOptions options = lwtest::real_server_options(url(), dir_.path(), 0);
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = grace_secs;
    server_.emplace(lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options)));
    auto port = lwtest::wait_until_ready(*server_);
    ASSERT_TRUE(port) << server_->stdout_text();
    http_.emplace("127.0.0.1", *port);
  }

  void stop(int signal = SIGTERM) {
    http_.reset();
    if (!server_) return;
    server_->signal(signal);
    auto exit = server_->wait();
    if (signal == SIGTERM) {
      EXPECT_TRUE(exit && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "running");
    }
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_->stdout_all();
    server_.reset();
  }

  lwtest::HttpResponse post(const std::string& target, const json& body) {
    return http_->post_json(target, body.dump());
  }

  // One sync of worker `worker`; the answer, which must be 200.
  json sync(std::string_view worker, json request) {
    request["workerId"] = worker;
    auto r = post("/api/worker/sync", request);
    EXPECT_EQ(r.status, 200) << request << ": " << r.body;
    return r.body.empty() ? json() : json::parse(r.body);
  }

  // Idle workers, one per name, each claim a session: session -> its worker
  // and its first task's id.
  struct Claim {
    std::string worker;
    std::int64_t task = 0;
  };
  std::map<std::string, Claim> claim_all(const std::vector<std::string>& workers) {
    std::map<std::string, Claim> claimed;
    for (const std::string& worker : workers) {
      const json answer = sync(worker, json::object());
      EXPECT_EQ(answer["type"], "session_assigned") << answer;
      if (answer["type"] == "session_assigned") claimed[answer["sessionId"]] = Claim{worker, answer["task"]["taskId"]};
    }
    return claimed;
  }

  std::string session_status(const std::string& id) { return http_->get("/api/sessions/" + id).json()["status"]; }
  std::string execution_status(const std::string& id) {
    return http_->get("/api/executions/" + id).json()["execution"]["status"];
  }

  // Read once the server has stopped.
  std::int64_t count(std::string_view sql, std::initializer_list<scheduler::db::Param> params) {
    auto row = conn().fetch_one(sql, params);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message;
    return row ? row->i64("n").value() : -1;
  }

  lwtest::TempDir dir_;
  std::optional<lwtest::Process> server_;
  std::optional<lwtest::HttpClient> http_;
};

// A child's completed turn reported twice with the same task ids and message
// numbers tells its parent once: after a lost answer, and after the server
// was killed once it had taken the result.
TEST_P(TurnResults, AChildsResultSentAgainTellsTheParentOnce) {
  struct Case {
    const char* name;
    bool killed;  // the server is killed and restarted between the two sends
  };
  const Case cases[] = {{"answer lost", false}, {"server killed after taking it", true}};
  for (int n = 1; n <= 2; ++n) {
    lwtest::run::insert_execution(conn(), fmt::format("e{}", n), "working");
    add_session({.id = fmt::format("p{}", n), .execution_id = fmt::format("e{}", n), .status = "input-required"});
    add_session({.id = fmt::format("c{}", n), .execution_id = fmt::format("e{}", n),
                 .parent_session_id = fmt::format("p{}", n)});
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const auto claimed = claim_all({"w1", "w2"});
  ASSERT_EQ(claimed.size(), 2U);

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string child = fmt::format("c{}", n);
    const std::string& worker = claimed.at(child).worker;
    const json result{{"sessionResult",
                       {{"sessionId", child},
                        {"agentSessionId", "agent-" + child},
                        {"taskIds", {claimed.at(child).task}},
                        {"turnMessages", {{{"msgSeq", 1}, {"payload", agent_line("done " + child)}}}}}},
                      {"sessionState", held(child, "waiting_for_event")}};
    EXPECT_EQ(sync(worker, result), json({{"type", "no_action"}}));
    if (c.killed) {
      stop(SIGKILL);
      ASSERT_NO_FATAL_FAILURE(start());
    }
    EXPECT_EQ(sync(worker, result), json({{"type", "no_action"}}));
    EXPECT_EQ(session_status(child), "input-required");
  }
  stop();

  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(cases[i - 1].name);
    const std::string parent = fmt::format("p{}", i);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ? AND task_payload LIKE "
                    "'%[turn complete from%'",
                    {parent}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE session_id = ? AND event_type = 'platform' AND "
                    "payload LIKE '%turn_complete%'",
                    {parent}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE session_id = ? AND msg_seq = 1",
                    {fmt::format("c{}", i)}),
              1);
  }
}

// An old result sent again while the session's next turn runs leaves the
// session (and a root's execution) working; the running turn's own result
// ends that turn as ever.
TEST_P(TurnResults, AnOldResultSentAgainMidTurnLeavesTheSessionWorking) {
  lwtest::run::insert_execution(conn(), "e1", "submitted");
  add_session({.id = "r1", .execution_id = "e1"});
  lwtest::run::insert_execution(conn(), "e2", "working");
  add_session({.id = "p2", .execution_id = "e2", .status = "input-required"});
  add_session({.id = "c2", .execution_id = "e2", .parent_session_id = "p2"});
  ASSERT_NO_FATAL_FAILURE(start());
  const auto claimed = claim_all({"w1", "w2"});
  ASSERT_EQ(claimed.size(), 2U);

  struct Case {
    const char* session;
    const char* execution;
    bool root;
  };
  const Case cases[] = {{"r1", "e1", true}, {"c2", "e2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const std::string id = c.session;
    const std::string& worker = claimed.at(id).worker;
    auto result = [&](std::int64_t task, std::int64_t seq, const char* text) {
      return json{{"sessionResult",
                   {{"sessionId", id},
                    {"agentSessionId", "agent-" + id},
                    {"taskIds", {task}},
                    {"turnMessages", {{{"msgSeq", seq}, {"payload", agent_line(text)}}}}}},
                  {"sessionState", held(id, "waiting_for_event")}};
    };
    const json first = result(claimed.at(id).task, 1, "turn one");
    sync(worker, first);
    ASSERT_EQ(session_status(id), "input-required");

    auto posted = post("/api/sessions/" + id + "/message", json{{"parts", {{{"text", "two"}}}}});
    ASSERT_EQ(posted.status, 200) << posted.body;
    const json fetched = sync(worker, {{"sessionState", held(id, "fetch_task")}});
    ASSERT_EQ(fetched["type"], "prompt_delivery") << fetched;
    const std::int64_t second_task = fetched["task"]["taskId"];
    ASSERT_EQ(session_status(id), "working");

    json again = first;
    again["sessionState"] = held(id, "running", {second_task});
    EXPECT_EQ(sync(worker, again), json({{"type", "no_action"}}));
    EXPECT_EQ(session_status(id), "working");
    if (c.root) {
      EXPECT_EQ(execution_status(c.execution), "working");
    }

    sync(worker, result(second_task, 2, "turn two"));
    EXPECT_EQ(session_status(id), "input-required");
    if (c.root) {
      EXPECT_EQ(execution_status(c.execution), "input-required");
    }
  }
}

// A parent resubmitted after a restart and stopped before any worker claimed
// it is held by no worker. Whatever then gives it something to run (its
// child's turn completes, crashes, or is canceled) makes it claimable: an
// idle worker's claim gets it at once, with the agent's configuration, the
// agent session to resume and the notice, once. A message sent meanwhile is
// refused as to any session waiting for a claim, or taken and run once.
TEST_P(TurnResults, ANoticeToAParentNoWorkerHoldsMakesItClaimable) {
  struct Case {
    const char* name;
    const char* notice;  // how the parent's notice starts
    bool message;        // the user messages the parent before the claim
  };
  const Case cases[] = {
      {"child's turn completes", "[turn complete from ", true},
      {"child crashes", "[session c2 (runner) crashed]", false},
      {"child canceled by the user", "[session c3 (runner) was canceled by user]", false},
  };
  for (int n = 1; n <= 3; ++n) {
    const std::string execution = fmt::format("e{}", n);
    const std::string parent = fmt::format("p{}", n);
    lwtest::run::insert_execution(conn(), execution, "working");
    add_session({.id = parent, .execution_id = execution, .status = "working"});
    lwtest::run::exec(conn(), "UPDATE sessions SET agent_session_id = ? WHERE id = ?", {"agent-" + parent, parent});
    for (const char* column : {"last_progress_at", "updated_at"}) {
      lwtest::run::set_ts(conn(), "sessions", parent, column, "2001-01-01 00:00:00");
    }
    add_session({.id = fmt::format("c{}", n), .execution_id = execution, .parent_session_id = parent});
  }
  // The first liveness scan, at once, resubmits the parents; each is stopped
  // before any claim.
  ASSERT_NO_FATAL_FAILURE(start("0"));
  for (int n = 1; n <= 3; ++n) {
    const std::string parent = fmt::format("p{}", n);
    ASSERT_TRUE(lwtest::eventually([&] { return session_status(parent) == "submitted"; }))
        << session_status(parent);
    auto stopped = post("/api/sessions/" + parent + "/stop", json::object());
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_EQ(session_status(parent), "input-required");
  }
  const auto children = claim_all({"wc1", "wc2", "wc3"});
  ASSERT_EQ(children.size(), 3U);

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string parent = fmt::format("p{}", n);
    const std::string child = fmt::format("c{}", n);
    const std::vector<std::int64_t> ran{children.at(child).task};
    const std::string& holder = children.at(child).worker;
    if (n == 1) {
      sync(holder, {{"sessionResult",
                            {{"sessionId", child},
                             {"taskIds", ran},
                             {"turnMessages", {{{"msgSeq", 1}, {"payload", agent_line("child done")}}}}}},
                           {"sessionState", held(child, "waiting_for_event")}});
    } else if (n == 2) {
      sync(holder, {{"sessionResult",
                            {{"sessionId", child}, {"taskIds", ran}, {"errorKind", "executor_failed"}, {"error", "boom"}}},
                           {"sessionState", held(child, "waiting_for_event")}});
    } else {
      auto canceled = post("/api/sessions/" + child + "/cancel", json::object());
      ASSERT_EQ(canceled.status, 200) << canceled.body;
    }
    std::optional<lwtest::HttpResponse> message;
    if (c.message) message = post("/api/sessions/" + parent + "/message", json{{"parts", {{{"text", "meanwhile."}}}}});

    const std::string worker = fmt::format("wp{}", n);
    json claim;
    lwtest::eventually([&] {
      claim = sync(worker, json::object());
      return claim["type"] != "no_action";
    });
    if (claim["type"] != "session_assigned" || claim["sessionId"] != parent) {
      ADD_FAILURE() << "no claim got the parent: " << claim;
      continue;
    }
    const json payload = claim["task"]["taskPayload"];
    EXPECT_TRUE(payload["agent_config"].is_object()) << payload;
    EXPECT_EQ(payload["resumeSessionId"], "agent-" + parent) << payload;
    EXPECT_EQ(occurrences(payload, c.notice), 1) << payload;
    EXPECT_EQ(session_status(parent), "working");
    EXPECT_EQ(execution_status(fmt::format("e{}", n)), "working");

    if (message) {
      // Either refused as a message to a session waiting for a claim, or
      // taken and handed to the parent's worker once.
      json more = json::object();
      const json next = sync(worker, {{"sessionState", held(parent, "fetch_task", {claim["task"]["taskId"]})}});
      if (next["type"] == "prompt_delivery") more = next["task"]["taskPayload"];
      const int runs = occurrences(payload, "meanwhile.") + (more.empty() ? 0 : occurrences(more, "meanwhile."));
      if (message->status == 200) {
        EXPECT_EQ(runs, 1) << payload << more;
      } else {
        EXPECT_EQ(message->status, 409) << message->body;
        EXPECT_EQ(message->body, R"x({"error":"session cannot accept messages (current status: submitted)"})x");
        EXPECT_EQ(runs, 0) << payload << more;
      }
    }
  }
}

LW_INSTANTIATE_BACKENDS(TurnResults);

}  // namespace
