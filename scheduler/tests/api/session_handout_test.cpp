// What happens to a session's handed-out and waiting tasks, and to its stop
// requests, when the session ends, is stopped, is resubmitted or is given a
// message while no worker holds it; driven as the operator and a worker drive
// the server, over HTTP, on both backends.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/worker_fixture.hpp"
#include "kit/capture.hpp"
#include "kit/process.hpp"
#include "services/recovery.hpp"
#include "support/time.hpp"

namespace {

using nlohmann::json;

constexpr const char* kLongAgo = "2001-01-01 00:00:00";

json task(std::string_view text) {
  return {{"message", {{"parts", json::array({{{"text", text}}})}, {"role", "ROLE_USER"}}}};
}

json state_of(std::string_view session_id, std::string_view status) {
  return {{"sessionState", {{"sessionId", session_id}, {"status", status}}}};
}

json change(std::string_view from, std::string_view to) { return {{"from", from}, {"to", to}}; }

class SessionHandout : public lwtest::WorkerApiTest {
 protected:
  // Execution `e{n}` with root `r{n}`; for a child case the root waits for
  // input and child `k{n}` is the session returned, else the root is.
  // Execution "e<n>" with its root "r<n>", and the session a case works on:
  // the root, or its child "k<n>".
  struct Family {
    std::string execution;
    std::string root;
    std::string id;
  };
  Family family(int n, bool child) {
    Family f{fmt::format("e{}", n), fmt::format("r{}", n), child ? fmt::format("k{}", n) : fmt::format("r{}", n)};
    add_execution(f.execution, child ? "working" : "submitted");
    add_session({.id = f.root, .execution_id = f.execution, .status = child ? "input-required" : "submitted"});
    if (child) add_session({.id = f.id, .execution_id = f.execution, .parent_session_id = f.root});
    return f;
  }

  void make_stale(std::string_view session_id) {
    with_conn([&](scheduler::db::Conn& c) {
      lwtest::run::set_ts(c, "sessions", session_id, "last_progress_at", kLongAgo);
      lwtest::run::set_ts(c, "sessions", session_id, "updated_at", kLongAgo);
    });
  }

  // Session `id` (submitted, with its first task) claimed by an idle worker,
  // which is handed that task; then a second task queued behind it.
  void claimed_with_one_waiting(std::string_view id) {
    enqueue(execution_of(id), id, task("first"));
    const Reply claimed = sync(json::object());
    ASSERT_EQ(claimed.body["type"], "session_assigned") << claimed.body;
    ASSERT_EQ(claimed.body["sessionId"], id);
    enqueue(execution_of(id), id, task("second"));
    ASSERT_EQ(handed_out(id), 1);
    ASSERT_EQ(waiting(id), 1);
  }

  std::string execution_of(std::string_view session_id) {
    std::string id;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one("SELECT execution_id FROM sessions WHERE id = ?", {session_id});
      ASSERT_TRUE(row.has_value()) << row.error().message;
      id = row->text("execution_id").value();
    });
    return id;
  }

  std::int64_t handed_out(std::string_view session_id) {
    return count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ? AND handed_out_at IS NOT NULL",
                 {session_id});
  }
  std::int64_t waiting(std::string_view session_id) {
    return count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ? AND handed_out_at IS NULL", {session_id});
  }

  std::vector<json> log_lines(const std::string& out, std::string_view message) {
    std::vector<json> found;
    for (const auto& line : lwtest::split_lines(out)) {
      auto parsed = lwtest::parse_log_line(line);
      if (parsed && lwtest::log_message(line) == message) found.push_back(*parsed);
    }
    return found;
  }
};

// However a session ends, the tasks handed out for it leave in the same
// transaction: no turn of it will be reported to settle them, no
// resubmission carries them. Its waiting tasks stay, as every ending keeps
// them.
TEST_P(SessionHandout, AnEndedSessionKeepsNoHandedOutTask) {
  struct Case {
    const char* name;
    bool child;  // the holder is a child of a root that waits for input
    std::function<void(const std::string& execution, const std::string& root, const std::string& holder)> end;
    const char* holder_status;
  };
  auto post = [this](const std::string& target) {
    auto r = client().post_json(target, "{}");
    ASSERT_EQ(r.status, 200) << target << ": " << r.body;
  };
  auto report_failure = [this](const std::string& session, const char* kind) {
    const Reply r = sync({{"sessionResult", {{"sessionId", session}, {"errorKind", kind}, {"error", "boom"}}}});
    ASSERT_EQ(r.status, 200);
  };
  const std::vector<Case> cases = {
      {"session cancel", false,
       [&](const std::string&, const std::string& root, const std::string&) {
         post("/api/sessions/" + root + "/cancel");
       },
       "canceled"},
      {"complete of the parent of a busy child", true,
       [&](const std::string&, const std::string& root, const std::string&) {
         post("/api/sessions/" + root + "/complete");
       },
       "canceled"},
      {"execution cancel", false,
       [&](const std::string& execution, const std::string&, const std::string&) {
         post("/api/executions/" + execution + "/cancel");
       },
       "canceled"},
      {"execution complete", false,
       [&](const std::string& execution, const std::string&, const std::string&) {
         post("/api/executions/" + execution + "/complete");
       },
       "canceled"},
      {"crash reported by its worker", false,
       [&](const std::string&, const std::string&, const std::string& holder) {
         report_failure(holder, "executor_failed");
       },
       "failed"},
      {"cancel reported by its worker", false,
       [&](const std::string&, const std::string&, const std::string& holder) {
         report_failure(holder, "cancelled");
       },
       "canceled"},
      {"crash of its parent", true,
       [&](const std::string&, const std::string& root, const std::string&) {
         report_failure(root, "executor_failed");
       },
       "canceled"},
      {"failed by the liveness scan", false,
       [&](const std::string&, const std::string&, const std::string& holder) {
         exec("UPDATE sessions SET recovery_attempts = 2, agent_session_id = 'agent', cwd = '/tmp' WHERE id = ?",
                {holder});
         make_stale(holder);
         scan();
       },
       "failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto [execution, root, holder] = family(n, c.child);
    claimed_with_one_waiting(holder);

    c.end(execution, root, holder);

    EXPECT_EQ(status_of("sessions", holder), c.holder_status);
    EXPECT_EQ(handed_out(holder), 0) << "an ended session kept the task handed out for it";
    EXPECT_EQ(waiting(holder), 1);
  }
}

// A stop flushes and counts the tasks still waiting; the task of the turn a
// worker runs leaves with the stop as before, uncounted and unlogged.
TEST_P(SessionHandout, AStopCountsOnlyTheTasksStillWaiting) {
  struct Case {
    int waiting;
    const char* answer;
  };
  const Case cases[] = {
      {0, R"({"stopped":true,"tasks_flushed":0})"},
      {2, R"({"stopped":true,"tasks_flushed":2})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    ++n;
    const std::string execution = fmt::format("e{}", n);
    const std::string id = fmt::format("s{}", n);
    add_execution(execution);
    add_session({.id = id, .execution_id = execution});
    enqueue(execution, id, task("first"));
    ASSERT_EQ(sync(json::object()).body["type"], "session_assigned");
    for (int i = 0; i < c.waiting; ++i) enqueue(execution, id, task("more"));

    lwtest::HttpResponse r;
    const std::string out = lwtest::capture_stdout([&] { r = client().post_json("/api/sessions/" + id + "/stop", "{}"); });

    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.answer);
    const auto flushed = log_lines(out, "Flushed queued tasks on stop-turn");
    if (c.waiting == 0) {
      EXPECT_TRUE(flushed.empty()) << out;
    } else {
      ASSERT_EQ(flushed.size(), 1u) << out;
      EXPECT_EQ(flushed[0]["fields"]["tasks_flushed"], c.waiting);
      EXPECT_EQ(flushed[0]["fields"]["session_id"], id);
    }
    EXPECT_EQ(log_lines(out, "Stop-turn command issued").size(), 1u) << out;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ?", {id}), 0);
    EXPECT_TRUE(state().pending_stops.contains(id));
  }
}

// A session stopped before any worker claimed it is held by no worker: a
// message leaves it claimable again, with its state_change events, and an
// idle worker claims it at once with that message.
TEST_P(SessionHandout, AMessageToASessionStoppedBeforeAnyClaimMakesItClaimable) {
  struct Case {
    const char* name;
    bool child;
    const char* execution_after;  // the execution's status after the message
  };
  const Case cases[] = {
      {"root", false, "submitted"},
      {"child", true, "working"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto [execution, root, id] = family(n, c.child);
    enqueue(execution, id, task("first"));

    auto stopped = client().post_json("/api/sessions/" + id + "/stop", "{}");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_EQ(status_of("sessions", id), "input-required");

    auto posted = client().post_json("/api/sessions/" + id + "/message", R"({"parts":[{"text":"go on"}]})");
    ASSERT_EQ(posted.status, 200) << posted.body;
    const json reply = json::parse(posted.body);
    EXPECT_EQ(reply["session_status"], "submitted");
    EXPECT_EQ(reply["execution_status"], c.execution_after);
    EXPECT_EQ(status_of("sessions", id), "submitted");
    EXPECT_EQ(status_of("executions", execution), c.execution_after);
    EXPECT_EQ(events_of(execution, id, "state_change"),
              std::vector<json>({change("submitted", "input-required"), change("input-required", "submitted")}));
    if (!c.child) {
      EXPECT_EQ(events_of(execution, "", "state_change"),
                std::vector<json>({change("submitted", "input-required"), change("input-required", "submitted")}));
    }

    const Reply claimed = sync(json::object());
    ASSERT_EQ(claimed.body["type"], "session_assigned") << claimed.body;
    EXPECT_EQ(claimed.body["sessionId"], id);
    EXPECT_EQ(claimed.body["task"]["taskPayload"]["message"]["parts"], json::array({{{"text", "go on"}}}));
    EXPECT_EQ(status_of("sessions", id), "working");
    EXPECT_EQ(status_of("executions", execution), "working");
    // The session is held now: a further message waits for its worker.
    auto more = client().post_json("/api/sessions/" + id + "/message", R"({"parts":[{"text":"and more"}]})");
    ASSERT_EQ(more.status, 200) << more.body;
    EXPECT_EQ(json::parse(more.body)["session_status"], "working");
  }
}

// A stop asked of a turn whose worker then died is void once the session is
// resubmitted: the worker that claims it next is not told to stop.
TEST_P(SessionHandout, AStopEndsWithTheResubmissionOfItsSession) {
  add_execution("e1");
  add_session({.id = "s1", .execution_id = "e1"});
  exec("UPDATE sessions SET agent_session_id = 'agent-s1', cwd = '/tmp' WHERE id = 's1'");
  enqueue("e1", "s1", task("first"));
  ASSERT_EQ(sync(json::object()).body["type"], "session_assigned");
  auto stopped = client().post_json("/api/sessions/s1/stop", "{}");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(state().pending_stops.contains("s1"));

  // Its worker dies without acknowledging; the scan resubmits the session.
  make_stale("s1");
  scan();
  ASSERT_EQ(status_of("sessions", "s1"), "submitted");
  EXPECT_FALSE(state().pending_stops.contains("s1"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE stop_requested_at IS NOT NULL"), 0);

  ASSERT_EQ(sync(json::object()).body["type"], "session_assigned");
  auto posted = client().post_json("/api/sessions/s1/message", R"({"parts":[{"text":"next"}]})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(sync(state_of("s1", "running")).body, json({{"type", "task_available"}, {"sessionId", "s1"}}));
}

// A resume task that was handed out and never ran is carried by the next
// resubmission with what it carried, not with its recovery text again.
TEST_P(SessionHandout, ASecondResubmissionCarriesTheRecoveryTextOnce) {
  add_execution("e1", "input-required");
  add_session({.id = "s1", .execution_id = "e1", .status = "input-required"});
  exec("UPDATE sessions SET agent_session_id = 'agent-s1', cwd = '/tmp' WHERE id = 's1'");
  auto posted = client().post_json("/api/sessions/s1/message", R"({"parts":[{"text":"hello"}]})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  ASSERT_EQ(sync(state_of("s1", "fetch_task")).body["type"], "prompt_delivery");

  const json resumed = json::array({{{"text", "[recovery] Session resumed."}}, {{"text", "hello"}}});
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The worker dies before the turn is reported; the scan resubmits.
    make_stale("s1");
    scan();
    ASSERT_EQ(status_of("sessions", "s1"), "submitted");
    const auto queued = queued_payloads("s1");
    ASSERT_EQ(queued.size(), 1U);
    EXPECT_EQ(queued[0]["message"]["parts"], resumed);
    const Reply claimed = sync(json::object());
    ASSERT_EQ(claimed.body["type"], "session_assigned");
    EXPECT_EQ(claimed.body["task"]["taskPayload"]["message"]["parts"], resumed);
  }
}

// A session that no worker holds, made claimable again by a message, is
// claimed with a task a worker can start from: the agent's configuration,
// the agent session to resume when it has one, and the message.
TEST_P(SessionHandout, AMessageToASessionNoWorkerHoldsLeavesATaskToStartFrom) {
  struct Case {
    const char* name;
    bool child;
    bool resubmitted;  // the liveness scan resubmitted it before the stop
  };
  const Case cases[] = {
      {"root stopped before a claim", false, false},
      {"child stopped before a claim", true, false},
      {"resubmitted root stopped before a claim", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto [execution, root, id] = family(n, c.child);
    exec("UPDATE sessions SET cwd = '/tmp' WHERE id = ?", {id});
    const std::string agent_session = "agent-" + id;
    if (c.resubmitted) {
      exec("UPDATE executions SET status = 'working' WHERE id = ?", {execution});
      exec("UPDATE sessions SET status = 'working', agent_session_id = ? WHERE id = ?", {agent_session, id});
      make_stale(id);
      scan();
      ASSERT_EQ(status_of("sessions", id), "submitted");
    } else {
      enqueue(execution, id, task("first"));
    }

    auto stopped = client().post_json("/api/sessions/" + id + "/stop", "{}");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_EQ(stopped.body, R"({"stopped":true,"tasks_flushed":1})");
    auto posted = client().post_json("/api/sessions/" + id + "/message", R"({"parts":[{"text":"go on"}]})");
    ASSERT_EQ(posted.status, 200) << posted.body;
    ASSERT_EQ(json::parse(posted.body)["session_status"], "submitted");

    const Reply claimed = sync(json::object());
    ASSERT_EQ(claimed.body["type"], "session_assigned") << claimed.body;
    ASSERT_EQ(claimed.body["sessionId"], id);
    json payload = claimed.body["task"]["taskPayload"];
    EXPECT_TRUE(payload["agent_config"]["system_prompt"].is_string()) << payload;
    EXPECT_EQ(payload["agent_id"], lwtest::run::kAgentId);
    EXPECT_EQ(payload["driver"]["platform"], "claude_sdk");
    EXPECT_EQ(payload["cwd"], "/tmp");
    EXPECT_EQ(payload["message"], json({{"parts", {{{"text", "go on"}}}}, {"role", "ROLE_USER"}}));
    if (c.resubmitted) {
      EXPECT_EQ(payload["resumeSessionId"], agent_session) << payload;
    } else {
      EXPECT_FALSE(payload.contains("resumeSessionId")) << payload;
    }
  }
}

// A session that no worker holds and whose agent is gone has nothing a
// worker could start from: a message to it is refused and leaves nothing.
TEST_P(SessionHandout, AMessageToASessionNoWorkerHoldsWhoseAgentIsGoneIsRefused) {
  const auto [execution, root, id] = family(1, false);
  enqueue(execution, id, task("first"));
  ASSERT_EQ(client().post_json("/api/sessions/" + id + "/stop", "{}").status, 200);
  exec("UPDATE agents SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {lwtest::run::kAgentId});

  auto posted = client().post_json("/api/sessions/" + id + "/message", R"({"parts":[{"text":"go on"}]})");
  EXPECT_EQ(posted.status, 404) << posted.body;
  EXPECT_EQ(posted.body, fmt::format(R"({{"error":"agent not found: {}"}})", lwtest::run::kAgentId));
  EXPECT_EQ(status_of("sessions", id), "input-required");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = ?", {id}), 0);
  EXPECT_TRUE(events_of(execution, id, "message").empty());
}

// A stop acknowledgement that its worker sends again (it lost the answer)
// finds no stop pending and settles nothing: the task of the turn that runs
// since stays stored, and the session's resubmission carries it.
TEST_P(SessionHandout, AResentStopAcknowledgementKeepsTheNextTurnsTask) {
  struct Case {
    const char* name;
    std::optional<std::string> worker;  // the worker's id; it names its tasks when it has one
  };
  const Case cases[] = {
      {"worker that names its tasks", "w1"},
      {"worker that names none", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string execution = fmt::format("e{}", n);
    const std::string id = fmt::format("s{}", n);
    add_execution(execution);
    add_session({.id = id, .execution_id = execution});
    exec("UPDATE sessions SET cwd = '/tmp' WHERE id = ?", {id});
    enqueue(execution, id, task("first"));
    // A worker with an id names itself and the tasks it holds: none, as every
    // sync of its own here comes between turns.
    auto as_worker = [&](json request) {
      if (!c.worker) return request;
      request["workerId"] = *c.worker;
      if (request.contains("sessionState")) request["sessionState"]["taskIds"] = json::array();
      return request;
    };
    auto result = [&](json fields, std::vector<std::int64_t> ran) {
      fields["sessionId"] = id;
      if (c.worker) fields["taskIds"] = ran;
      return as_worker(json{{"sessionResult", fields}});
    };

    const Reply claimed = sync(as_worker(json::object()));
    ASSERT_EQ(claimed.body["type"], "session_assigned") << claimed.body;
    const std::int64_t first = claimed.body["task"]["taskId"];
    ASSERT_EQ(sync(result({{"agentSessionId", "agent-" + id}}, {first})).status, 200);
    ASSERT_EQ(status_of("sessions", id), "input-required");

    // Stopped while idle; the worker acknowledges.
    ASSERT_EQ(client().post_json("/api/sessions/" + id + "/stop", "{}").status, 200);
    ASSERT_EQ(sync(as_worker(state_of(id, "waiting_for_event"))).body,
              json({{"type", "command"}, {"command", "stop_turn"}}));
    const json acknowledgement = result({{"errorKind", "stopped_by_user"}, {"error", "stopped"}}, {});
    ASSERT_EQ(sync(acknowledgement).status, 200);

    // Message B is fetched and its turn starts.
    ASSERT_EQ(client().post_json("/api/sessions/" + id + "/message", R"({"parts":[{"text":"B"}]})").status, 200);
    const Reply fetched = sync(as_worker(state_of(id, "fetch_task")));
    ASSERT_EQ(fetched.body["type"], "prompt_delivery") << fetched.body;

    // The same acknowledgement again.
    ASSERT_EQ(sync(acknowledgement).status, 200);
    EXPECT_EQ(handed_out(id), 1) << "a resent stop acknowledgement dropped the running turn's task";
    EXPECT_EQ(status_of("sessions", id), "working");

    // Its worker dies; the resubmission carries B.
    make_stale(id);
    scan();
    ASSERT_EQ(status_of("sessions", id), "submitted");
    const Reply resumed = sync(json::object());
    ASSERT_EQ(resumed.body["type"], "session_assigned") << resumed.body;
    EXPECT_EQ(resumed.body["task"]["taskPayload"]["message"]["parts"],
              json::array({{{"text", "[recovery] Session resumed."}}, {{"text", "B"}}}));
  }
}

LW_INSTANTIATE_BACKENDS(SessionHandout);

}  // namespace
