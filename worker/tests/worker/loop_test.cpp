// The sync loop against a scripted scheduler, with real agent commands: every
// reply type, results and their retries, stops with and without a running
// turn, turns that arrive while another runs, and payloads that cannot run.

#include "worker/loop.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_scheduler.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using worker_test::FakeScheduler;
using worker_test::hold;
using worker_test::reply;
using worker_test::Step;

// One text part per string; the assignments below carry the two parts "hello" and "world".
json text_message(std::vector<std::string> texts) {
  json parts = json::array();
  for (auto& text : texts) parts.push_back({{"text", text}});
  return {{"parts", parts}, {"role", "ROLE_USER"}};
}

// Runs the script through sh -c. update() lets extra replace or add top-level keys, such as env,
// output or timeout.
json sh(const std::string& script, json extra = json::object()) {
  json config = {{"command", "sh"}, {"args", {"-c", script}}, {"system_prompt", "You are a test agent."}};
  config.update(extra);
  return config;
}

// Each test fills server.script and then calls run(); io and the fake scheduler live as long as
// the test, so a test may run the worker more than once.
class LoopTest : public ::testing::Test {
 protected:
  // As the worker program does: an agent that exits without reading its input
  // must not end the process writing it.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // A session_assigned reply. extra is merged into the task payload with update(), so a case can
  // replace cwd or agent_config whole or add keys such as project_id.
  json assignment(json agent_config, json extra = json::object(), const std::string& session = "s1") {
    json payload = {{"agent_config", std::move(agent_config)},
                    {"agent_id", "a1"},
                    {"cwd", workdir.path().string()},
                    {"driver", {{"config", nullptr}, {"platform", "claude_sdk"}}},
                    {"message", text_message({"hello", "world"})}};
    payload.update(extra);
    return {{"type", "session_assigned"},
            {"sessionId", session},
            {"task", {{"executionId", "e1"}, {"sessionId", session}, {"taskPayload", payload}}}};
  }

  // A prompt_delivery carries only a message, so the turn it starts takes its agent configuration
  // from the session's assignment.
  static json prompt(json message, const std::string& session = "s1") {
    return {{"type", "prompt_delivery"},
            {"sessionId", session},
            {"task", {{"executionId", "e1"}, {"sessionId", session}, {"taskPayload", {{"message", message}}}}}};
  }

  // Short delays keep each test fast. api_base shows up in the agent's environment and in the MCP
  // configuration the tests read; event_attempts is 2, and private_root is where the worker writes
  // the session's private files.
  worker::Settings settings() const {
    worker::Settings s;
    s.api_base = "http://127.0.0.1:9";
    s.interval = std::chrono::milliseconds(10);
    s.backoff_initial = std::chrono::milliseconds(5);
    s.backoff_max = std::chrono::milliseconds(20);
    s.kill_grace = std::chrono::milliseconds(300);
    s.drain_limit = std::chrono::milliseconds(500);
    s.event_attempts = 2;
    s.private_root = privdir.path();
    return s;
  }

  // Runs the worker until the script is used up.
  void run() { run(settings()); }
  // The script ending shuts the worker down. The 60-second guard fails a test whose worker never
  // uses up its script, such as one left in a held sync, and shuts it down. The completion handler
  // cancels the guard so that io.run() returns, and rethrows whatever the loop threw.
  void run(worker::Settings s) {
    worker::Worker loop(io.get_executor(), server, std::move(s));
    server.on_script_end = [&loop] { loop.shutdown(); };
    bool done = false;
    asio::steady_timer guard(io);
    guard.expires_after(std::chrono::seconds(60));
    // A cancelled guard reports an error code, which means the loop finished first.
    guard.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      ADD_FAILURE() << "the worker did not finish its script";
      loop.shutdown();
    });
    asio::co_spawn(io, loop.run(), [&](std::exception_ptr failure) {
      done = true;
      guard.cancel();
      if (failure) std::rethrow_exception(failure);
    });
    io.run();
    EXPECT_TRUE(done);
    // Whatever the test did, the shut-down worker must be back in its Idle phase.
    EXPECT_EQ(loop.phase(), worker::Worker::Phase::Idle);
  }

  // The text of each stored event, in order.
  std::vector<std::string> event_texts() const {
    std::vector<std::string> texts;
    // Expects the first part of every stored payload to be a text.
    for (const auto& event : server.events) texts.push_back(event["payload"]["parts"][0]["text"]);
    return texts;
  }

  // The value after "key:" among the agent's lines.
  std::string line_value(const std::string& key) const {
    for (const auto& text : event_texts()) {
      // The first line with the key wins; a missing key gives a marker text that shows up plainly
      // in a failed comparison.
      if (text.starts_with(key + ":")) return text.substr(key.size() + 1);
    }
    return "<missing " + key + ">";
  }

  // workdir is the agent's working directory and holds the tests' pid and gate files; privdir is
  // the worker's private_root.
  lwtest::TempDir workdir;
  lwtest::TempDir privdir;
  asio::io_context io;
  FakeScheduler server{io};
};

// Running, not merely a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
  // The state letter follows the last ')', since the command name before it may hold parentheses.
  // A process without a stat file counts as gone and a zombie counts as not alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The process id the agent wrote to `pidfile`, once it has written it (0 if
// it never did). A step that stops or ends a turn waits for it, so that the
// turn it ends is surely under way, however slowly the agent started.
pid_t written_pid(const fs::path& pidfile) {
  pid_t pid = 0;
  // Polls until the file holds a number; a failed wait leaves pid at 0, which callers assert
  // against.
  EXPECT_TRUE(lwtest::eventually([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> pid);
  })) << "the agent never wrote " << pidfile;
  return pid;
}

// An idle worker's sync: nothing but the worker's own id.
void expect_idle(const json& body) {
  // A sync with neither a session state nor a result means the worker holds no session.
  EXPECT_FALSE(body.contains("sessionState") || body.contains("sessionResult")) << body;
  EXPECT_TRUE(body.value("workerId", json()).is_string()) << body;
}

// The ASSERT inside the checker ends only the checker, not the test, when the body has no session
// state.
auto state_is(std::string status) {
  return [status](const json& body) {
    ASSERT_TRUE(body.contains("sessionState")) << body;
    EXPECT_EQ(body["sessionState"]["status"], status) << body;
  };
}

TEST_F(LoopTest, RunsATurnAndReportsItsLinesAndResult) {
  // The agent echoes its input and then one key:value line for each variable and file the worker
  // gives it, so the lines it posts show what it was given.
  const std::string script =
      "cat; echo; echo \"session:$LOOMWRIGHT_SESSION_ID\"; echo \"execution:$LOOMWRIGHT_EXECUTION_ID\"; "
      "echo \"base:$LOOMWRIGHT_API_BASE\"; echo \"project:$LOOMWRIGHT_PROJECT_ID\"; "
      "echo \"agent:$LOOMWRIGHT_AGENT_SESSION_ID\"; echo \"custom:$CUSTOM\"; echo \"cwd:$(pwd)\"; "
      "echo \"modes:$(stat -c %a \"$LOOMWRIGHT_SYSTEM_PROMPT_FILE\" \"$LOOMWRIGHT_MCP_CONFIG_FILE\" | tr '\\n' ' ')\"; "
      "echo \"prompt:$(cat \"$LOOMWRIGHT_SYSTEM_PROMPT_FILE\")\"; echo \"mcp:$(cat \"$LOOMWRIGHT_MCP_CONFIG_FILE\")\"; "
      "echo \"file:$LOOMWRIGHT_MCP_CONFIG_FILE\"; printf 'no newline at the end'";
  json result;
  // The script first checks that a body which is no sync reply is passed over, then assigns a
  // session whose env both adds CUSTOM and tries to set LOOMWRIGHT_SESSION_ID; the expected
  // "session:s1" shows the worker's value wins. resumeSessionId comes back as the agent session
  // id.
  server.script = {
      // An answer that is no sync reply is passed over.
      reply(json::object(), expect_idle),
      reply(json{{"type", "no_action"}}, expect_idle),
      reply(assignment(sh(script, {{"env", {{"CUSTOM", "yes"}, {"LOOMWRIGHT_SESSION_ID", "forged"}}}}),
                       {{"project_id", "p1"},
                        {"resumeSessionId", "resume-7"},
                        {"mcp_servers", {{"docs", {{"type", "stdio"}, {"command", "docs-server"}}}}}})),
      hold(state_is("running")),
      reply(json{{"type", "no_action"}},
            [&](const json& body) {
              // When the result arrives the turn has ended and the session waits for the next
              // event.
              state_is("waiting_for_event")(body);
              result = body["sessionResult"];
            }),
      hold(state_is("waiting_for_event")),
  };
  // The held long-poll above is only cut short by a shutdown: end the script there.
  server.script.back().action = [&] { server.script.clear(); };
  // The last step answers at once with session_complete instead of holding, and its action empties
  // the rest of the script, so the next sync finds the script used up and shuts the worker down.
  server.script.back().hold = false;
  server.script.back().reply = json{{"type", "session_complete"}, {"sessionId", "s1"}};
  server.script.push_back(reply(json{{"type", "no_action"}}, expect_idle));
  run();

  // "modes:600 600 " shows that both private files are readable by their owner only, and the last
  // expected line shows that output without a final newline still becomes a message.
  EXPECT_THAT(event_texts(), ::testing::ElementsAre("hello", "world", "session:s1", "execution:e1",
                                                    "base:http://127.0.0.1:9", "project:p1", "agent:resume-7",
                                                    "custom:yes", "cwd:" + workdir.path().string(), "modes:600 600 ",
                                                    "prompt:You are a test agent.", ::testing::StartsWith("mcp:"),
                                                    ::testing::StartsWith("file:"), "no newline at the end"));
  // The worker adds its own loomwright server, reached at api_base + "/mcp" with the session id as
  // bearer token, beside the servers the payload lists.
  json mcp = json::parse(line_value("mcp"));
  EXPECT_EQ(mcp["mcpServers"]["loomwright"],
            (json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer s1"}}}}));
  EXPECT_EQ(mcp["mcpServers"]["docs"]["command"], "docs-server");
  // The worker removed the MCP configuration file by the time the session was done.
  EXPECT_FALSE(fs::exists(line_value("file"))) << "private files outlived the session";

  for (std::size_t i = 0; i < server.events.size(); ++i) {
    EXPECT_EQ(server.events[i]["sessionId"], "s1");
    EXPECT_EQ(server.events[i]["executionId"], "e1");
    EXPECT_EQ(server.events[i]["payload"]["role"], "ROLE_AGENT");
    if (i > 0) {
      // Message numbers must rise strictly from one event to the next.
      EXPECT_GT(server.events[i]["msgSeq"].get<std::int64_t>(), server.events[i - 1]["msgSeq"].get<std::int64_t>());
    }
  }
  // Delivered live; the result repeats only the last, numbered as stored, for
  // the session's parent to hear.
  EXPECT_EQ(result["sessionId"], "s1");
  // resumeSessionId from the assignment is kept as the agent session id.
  EXPECT_EQ(result["agentSessionId"], "resume-7");
  ASSERT_EQ(result["turnMessages"].size(), 1u) << result;
  EXPECT_EQ(result["turnMessages"][0]["payload"], server.events.back()["payload"]);
  EXPECT_EQ(result["turnMessages"][0]["msgSeq"], server.events.back()["msgSeq"]);
  EXPECT_FALSE(result.contains("errorKind") || result.contains("error")) << result;
}

TEST_F(LoopTest, AFailedEventIsTriedAgainBeforeTheLinesAfterIt) {
  // More failures in a row than a session let go would be given.
  server.event_statuses = {500, 0, 503, 0, 201, 201};
  json result;
  server.script = {
      reply(assignment(sh("echo one; echo two; echo three"))),
      hold(),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}},
            [&](const json& body) { result = body["sessionResult"]; }),
  };
  run();
  // "one" was stored only after four failed posts and still came before "two": a failed line is
  // retried in place and holds back the lines after it.
  EXPECT_THAT(event_texts(), ::testing::ElementsAre("one", "two", "three"));
  ASSERT_EQ(result["turnMessages"].size(), 1u) << result;
  // The result repeats only the turn's last line.
  EXPECT_EQ(result["turnMessages"][0]["payload"]["parts"][0]["text"], "three");
  // A fresh agent session id, the same in every report of the session.
  EXPECT_EQ(result["agentSessionId"].get<std::string>().size(), 36u);
}

TEST_F(LoopTest, MessageNumbersContinueAfterTheStoredOnes) {
  // An earlier worker of this session stored messages up to 41.
  server.stored_msg_seq = 41;
  server.script = {
      reply(assignment(sh("echo a; echo b"))),
      hold(),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}),
  };
  run();
  EXPECT_EQ(server.gets, std::vector<std::string>{"/api/worker/sessions/s1/msg-seq"});
  ASSERT_EQ(server.events.size(), 2u);
  EXPECT_EQ(server.events[0]["msgSeq"], 42);
  EXPECT_EQ(server.events[1]["msgSeq"], 43);
}

TEST_F(LoopTest, UnknownStoredNumbersFallBackToTheWallClockInMicroseconds) {
  server.events_status = 500;
  server.script = {
      reply(assignment(sh("echo a"))),
      hold(),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}),
  };
  // Taken before the worker runs, so a number drawn from the clock during the run must exceed it.
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  run();
  ASSERT_EQ(server.events.size(), 1u);
  const auto seq = server.events[0]["msgSeq"].get<std::int64_t>();
  EXPECT_GT(seq, before) << "a restart within the same second numbers above the last run";
  // 2^53 is about 9.007e15, the limit up to which a double holds every integer exactly.
  EXPECT_LT(seq, std::int64_t{1} << 53) << "exact as a JSON number read into a double";
}

TEST_F(LoopTest, JsonlOutputPostsObjectsAsTheyAre) {
  server.script = {
      reply(assignment(sh("echo '{\"parts\":[{\"data\":{\"k\":1}}],\"role\":\"ROLE_AGENT\"}'; echo '[1]'; echo plain",
                          {{"output", "jsonl"}}))),
      hold(),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}),
  };
  run();
  ASSERT_EQ(server.events.size(), 3u);
  EXPECT_EQ(server.events[0]["payload"], (json{{"parts", {{{"data", {{"k", 1}}}}}}, {"role", "ROLE_AGENT"}}));
  EXPECT_EQ(server.events[1]["payload"]["parts"][0]["text"], "[1]");
  EXPECT_EQ(server.events[2]["payload"]["parts"][0]["text"], "plain");
}

TEST_F(LoopTest, FailedCommandsReportExecutorFailedWithTheirStandardError) {
  struct Case {
    std::string name;
    json config;
    std::string error;
    std::string stderr_text;
  };
  // The error text names an exit status, a signal with its name, or the timeout in the unit it was
  // given (0.2s). Standard error is reported only when the command wrote some.
  const std::vector<Case> cases = {
      {"exit status", sh("echo partial; echo oops >&2; exit 3"), "agent command exited with status 3", "oops\n"},
      {"signal", sh("kill -9 $$"), "agent command was killed by signal 9 (SIGKILL)", ""},
      {"timeout", sh("sleep 30", {{"timeout", 0.2}}), "agent command timed out after 0.2s and was ended", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json result;
    server.script = {
        reply(assignment(c.config)),
        hold(),
        reply(json{{"type", "no_action"}}, [&](const json& body) { result = body["sessionResult"]; }),
        reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}, state_is("waiting_for_event")),
    };
    // The previous run() left io out of work, and run() returns at once on such a context unless
    // it is restarted.
    io.restart();
    run();
    EXPECT_EQ(result["errorKind"], "executor_failed") << result;
    EXPECT_EQ(result["error"], c.error) << result;
    if (c.stderr_text.empty()) {
      EXPECT_FALSE(result.contains("stderr")) << result;
    } else {
      EXPECT_EQ(result["stderr"], c.stderr_text) << result;
    }
  }
}

TEST_F(LoopTest, StandardErrorIsCutToItsLast64KiB) {
  json result;
  // 100000 bytes of 'a' and then "END" go to standard error; the result keeps only the last
  // kStderrTail bytes, so the end survives and the front is cut.
  server.script = {
      reply(assignment(sh("head -c 100000 /dev/zero | tr '\\0' a >&2; printf END >&2; exit 1"))),
      hold(),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}},
            [&](const json& body) { result = body["sessionResult"]; }),
  };
  run();
  const std::string tail = result["stderr"];
  EXPECT_EQ(tail.size(), worker::kStderrTail);
  EXPECT_TRUE(tail.ends_with("aaaEND"));
}

TEST_F(LoopTest, PayloadsThatCannotRunFailTheTurnAndTheWorkerGoesOn) {
  struct Case {
    std::string name;
    json task_payload_change;
    std::string error;
  };
  // Every case breaks a different check of the payload: a wrong type in agent_config, a bad output
  // mode or timeout, a program not on PATH, or a working directory that does not exist. None of
  // them runs the agent.
  const std::vector<Case> cases = {
      {"config not an object", {{"agent_config", "run me"}}, "agent_config must be a JSON object, not string"},
      {"no command", {{"agent_config", {{"args", json::array()}}}}, "agent_config.command must be a non-empty string"},
      {"args not texts", {{"agent_config", {{"command", "sh"}, {"args", {"-c", 1}}}}},
       "agent_config.args[1] must be a string, not number"},
      {"env not texts", {{"agent_config", {{"command", "sh"}, {"env", {{"A", 1}}}}}}, "agent_config.env.A must be a string"},
      {"bad output", {{"agent_config", {{"command", "sh"}, {"output", "xml"}}}}, "agent_config.output must be"},
      {"bad timeout", {{"agent_config", {{"command", "sh"}, {"timeout", -1}}}}, "agent_config.timeout must be"},
      {"missing program", {{"agent_config", {{"command", "no-such-agent-program"}}}},
       "agent command 'no-such-agent-program' not found on PATH"},
      {"missing working directory", {{"cwd", "/nonexistent/dir"}}, "failed to start agent command 'sh' in /nonexistent/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json assigned = assignment(sh("echo never"));
    // update() on the task payload replaces agent_config as a whole, so e.g. "no command" carries
    // only args.
    assigned["task"]["taskPayload"].update(c.task_payload_change);
    json result;
    // Cleared per case, so the emptiness check below sees only this case's events.
    server.events.clear();
    // No hold is needed: the turn fails before it starts, so its result already rides on the very
    // next sync, and the idle sync after session_complete shows the worker went on.
    server.script = {
        reply(assigned),
        reply(json{{"type", "no_action"}}, [&](const json& body) { result = body["sessionResult"]; }),
        reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}),
        reply(json{{"type", "no_action"}}, expect_idle),
    };
    io.restart();
    run();
    EXPECT_EQ(result["errorKind"], "executor_failed") << result;
    EXPECT_THAT(result["error"].get<std::string>(), HasSubstr(c.error));
    EXPECT_TRUE(server.events.empty());
  }
}

TEST_F(LoopTest, StopEndsTheRunningTurnsProcessGroup) {
  const fs::path pidfile = workdir.path() / "pids";
  // The shell and the sleep it starts (in the background, then waited for)
  // both have to go.
  const std::string script = "sleep 60 & echo $! > '" + pidfile.string() + "'; echo started; wait";
  json result;
  server.script = {
      reply(assignment(sh(script))),
      hold(state_is("running")),
  };
  // The stop arrives on the next long-poll, once the agent has started its child.
  pid_t sleeper = 0;
  // The held step becomes an immediate stop_turn; its action first waits for the pid file, so the
  // stop arrives only once the background sleep exists.
  server.script.back().hold = false;
  server.script.back().reply = json{{"type", "command"}, {"command", "stop_turn"}};
  server.script.back().action = [&] { sleeper = written_pid(pidfile); };
  // The worker may sync while the turn winds down; the first sync after the
  // turn has ended reports the stop.
  std::function<void(const json&)> until_reported = [&](const json& body) {
    if (!body.contains("sessionResult")) {
      server.script.push_front(reply(json{{"type", "no_action"}}, until_reported));
      return;
    }
    result = body["sessionResult"];
  };
  server.script.push_back(reply(json{{"type", "no_action"}}, until_reported));
  server.script.push_back(reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}));
  run();
  // A stop is reported as stopped_by_user with no error text.
  EXPECT_EQ(result["errorKind"], "stopped_by_user") << result;
  EXPECT_FALSE(result.contains("error"));
  ASSERT_NE(sleeper, 0);
  EXPECT_FALSE(alive(sleeper)) << "the agent's child survived the stop";
}

// A stopped turn that takes its time to end: the worker goes on syncing
// meanwhile, so it hears that the session ended (a cancel) before the turn has
// ended, and the turn then ends without a result.
TEST_F(LoopTest, TheSessionsEndIsHeardWhileAStoppedTurnWindsDown) {
  worker::Settings s = settings();
  // A 3-second kill grace against an agent that ignores SIGTERM keeps the stopped turn alive for a
  // while after the stop, and syncs every 50 ms keep arriving meanwhile.
  s.interval = std::chrono::milliseconds(50);
  s.kill_grace = std::chrono::seconds(3);
  // The stop must find the agent ignoring SIGTERM already: it says when.
  const fs::path pidfile = workdir.path() / "pid";
  server.script = {
      reply(assignment(sh("trap '' TERM; echo $$ > '" + pidfile.string() +
                          "'; echo started; while :; do sleep 0.05; done"))),
      reply(json{{"type", "command"}, {"command", "stop_turn"}}, state_is("running")),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}},
            [](const json& body) {
              state_is("running")(body);
              EXPECT_FALSE(body.contains("sessionResult")) << "heard only once the turn had ended: " << body;
            }),
      reply(json{{"type", "no_action"}}, expect_idle),
  };
  // The stop is answered only after the agent wrote its pid, which it does after setting its trap,
  // so the SIGTERM surely meets the trap.
  server.script[1].action = [&] { written_pid(pidfile); };
  run(s);
}

// The stop comes when the turn has already ended; the acknowledgment is the next sync's result,
// stopped_by_user with no messages.
TEST_F(LoopTest, StopWithoutARunningTurnIsAcknowledgedAtOnce) {
  json ack;
  server.script = {
      reply(assignment(sh("echo done"))),
      hold(),
      reply(json{{"type", "no_action"}}),  // the turn's result
      reply(json{{"type", "command"}, {"command", "stop_turn"}}, state_is("waiting_for_event")),
      reply(json{{"type", "no_action"}}, [&](const json& body) { ack = body["sessionResult"]; }),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}),
  };
  run();
  EXPECT_EQ(ack["errorKind"], "stopped_by_user") << ack;
  EXPECT_EQ(ack["sessionId"], "s1");
  EXPECT_FALSE(ack.contains("turnMessages") && !ack["turnMessages"].empty());
}

TEST_F(LoopTest, TaskArrivingDuringATurnRunsNextWithPendingTurnReported) {
  const fs::path gate = workdir.path() / "gate";
  // The first turn waits for the gate, so the second task surely arrives while it runs.
  const std::string script = "input=$(cat); echo \"got:$input\"; while [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.02; done";
  json first_result, second_result;
  server.script = {
      reply(assignment(sh(script))),
      reply(json{{"type", "task_available"}, {"sessionId", "s1"}}, state_is("running")),
      reply(prompt(text_message({"second"})), state_is("fetch_task")),
      hold(state_is("running")),
      reply(json{{"type", "no_action"}},
            [&](const json& body) {
              // The first turn's result arrives after the second turn has started, and
              // hasPendingTurn tells the scheduler that another turn followed it.
              state_is("running")(body);  // the second turn already runs
              first_result = body["sessionResult"];
            }),
      hold(state_is("running")),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}},
            [&](const json& body) { second_result = body["sessionResult"]; }),
  };
  // Open the gate once the second task is queued; the second turn passes it at once.
  server.script[3].action = [gate] { std::ofstream(gate).put('x'); };
  run();
  // The first turn read "hello" and "world" as one input, so "got:" precedes only the first of its
  // two lines.
  EXPECT_THAT(event_texts(), ::testing::ElementsAre("got:hello", "world", "got:second"));
  EXPECT_EQ(first_result["hasPendingTurn"], true) << first_result;
  EXPECT_FALSE(second_result.value("hasPendingTurn", false)) << second_result;
  EXPECT_EQ(first_result["agentSessionId"], second_result["agentSessionId"]);
}

// Numbered tasks: each sync names the tasks the worker holds, each result the
// task its turn ran, and every sync and event the worker itself; a task
// handed out again (the scheduler could not know it had arrived) runs once.
TEST_F(LoopTest, NumberedTasksAreNamedAndATaskHandedOutAgainRunsOnce) {
  const fs::path gate = workdir.path() / "gate";
  const std::string script = "input=$(cat); echo \"got:$input\"; while [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.02; done";
  json assigned = assignment(sh(script));
  assigned["task"]["taskId"] = 7;
  json second = prompt(text_message({"second"}));
  second["task"]["taskId"] = 8;
  // Checks the state's status and the ids of the tasks the worker holds at that sync.
  const auto holds = [](std::string status, json ids) {
    return [status, ids](const json& body) {
      state_is(status)(body);
      EXPECT_EQ(body["sessionState"]["taskIds"], ids) << body;
    };
  };
  const json available = {{"type", "task_available"}, {"sessionId", "s1"}};
  json first_result, second_result;
  // Steps 3 and 4 hand out task 8 a second time; taskIds stays [7, 8], and "got:second" appears
  // once, so a repeated task id is not queued again.
  server.script = {
      reply(assigned),
      reply(available, holds("running", json::array({7}))),
      reply(second, holds("fetch_task", json::array({7}))),
      reply(available, holds("running", json::array({7, 8}))),
      reply(second, holds("fetch_task", json::array({7, 8}))),
      hold(holds("running", json::array({7, 8}))),
      reply(json{{"type", "no_action"}},
            [&](const json& body) {
              holds("running", json::array({7, 8}))(body);
              first_result = body["sessionResult"];
            }),
      hold(holds("running", json::array({8}))),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}},
            [&](const json& body) { second_result = body["sessionResult"]; }),
  };
  // Step 5 is the first hold, taken once task 8 is held.
  server.script[5].action = [gate] { std::ofstream(gate).put('x'); };
  run();
  EXPECT_THAT(event_texts(), ::testing::ElementsAre("got:hello", "world", "got:second"));
  EXPECT_EQ(first_result["taskIds"], json::array({7})) << first_result;
  EXPECT_EQ(second_result["taskIds"], json::array({8})) << second_result;
  ASSERT_FALSE(server.syncs.empty());
  // The first sync names the worker; every later sync and every stored event must carry the same
  // id.
  const json worker_id = server.syncs.front()["workerId"];
  ASSERT_TRUE(worker_id.is_string());
  for (const json& body : server.syncs) EXPECT_EQ(body["workerId"], worker_id) << body;
  for (const json& body : server.events) EXPECT_EQ(body["workerId"], worker_id) << body;
}

TEST_F(LoopTest, TaskBetweenTurnsIsFetchedAndRunsWithTheSessionsConfiguration) {
  // The task between turns is announced while the session waits, fetched, and runs with the env
  // from the assignment, since the prompt carries only a message.
  server.script = {
      reply(assignment(sh("cat; echo; echo \"custom:$CUSTOM\"", {{"env", {{"CUSTOM", "kept"}}}}))),
      hold(),
      reply(json{{"type", "no_action"}}),
      reply(json{{"type", "task_available"}, {"sessionId", "s1"}}, state_is("waiting_for_event")),
      reply(prompt(text_message({"again"})), state_is("fetch_task")),
      hold(state_is("running")),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}),
  };
  run();
  EXPECT_THAT(event_texts(), ::testing::ElementsAre("hello", "world", "custom:kept", "again", "custom:kept"));
}

TEST_F(LoopTest, FailedSyncsAreRetriedAndAResultIsSentUntilAnswered) {
  std::vector<json> result_bodies;
  const auto keep_result = [&](const json& body) { result_bodies.push_back(body["sessionResult"]); };
  // A 500 and a refused connection while idle are retried. The result of the failing turn is then
  // sent again after a refused connection and a 503, in a body that stays the same, until a 200
  // answers it; after that it is sent no more.
  server.script = {
      worker_test::status(500),
      worker_test::unreachable(expect_idle),
      reply(assignment(sh("echo hi; exit 2"))),
      hold(),
      worker_test::unreachable(keep_result),
      worker_test::status(503, keep_result),
      reply(json{{"type", "no_action"}}, keep_result),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}},
            [](const json& body) { EXPECT_FALSE(body.contains("sessionResult")) << body; }),
  };
  run();
  ASSERT_EQ(result_bodies.size(), 3u);
  EXPECT_EQ(result_bodies[0], result_bodies[1]);
  EXPECT_EQ(result_bodies[1], result_bodies[2]);
  EXPECT_EQ(result_bodies[0]["errorKind"], "executor_failed");
}

TEST_F(LoopTest, ARefusedResultIsSentAgainWithoutItsMessages) {
  server.script = {
      reply(assignment(sh("echo said; echo oops >&2; exit 1"))),
      hold(),
      worker_test::status(400,
                          [](const json& body) {
                            EXPECT_EQ(body["sessionResult"]["turnMessages"].size(), 1u) << body;
                            EXPECT_EQ(body["sessionResult"]["stderr"], "oops\n") << body;
                          }),
      reply(json{{"type", "no_action"}},
            [](const json& body) {
              const json& result = body["sessionResult"];
              EXPECT_EQ(result["errorKind"], "executor_failed") << body;
              EXPECT_TRUE(result.value("turnMessages", json::array()).empty()) << body;
              EXPECT_FALSE(result.contains("stderr")) << body;
            }),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}},
            [](const json& body) { EXPECT_FALSE(body.contains("sessionResult")) << body; }),
  };
  run();
  EXPECT_THAT(event_texts(), ::testing::ElementsAre("said"));
}

TEST_F(LoopTest, SessionCompleteEndsTheRunningTurnWithoutAResult) {
  const fs::path pidfile = workdir.path() / "pid";
  server.script = {
      reply(assignment(sh("echo $$ > '" + pidfile.string() + "'; exec sleep 60"))),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}, state_is("running")),
      reply(json{{"type", "no_action"}}, expect_idle),
  };
  pid_t agent = 0;
  // session_complete is answered only once the agent has written its pid, so it meets a turn under
  // way; the idle sync after it shows the session was let go without a result.
  server.script[1].action = [&] { agent = written_pid(pidfile); };
  run();
  ASSERT_NE(agent, 0);
  EXPECT_FALSE(alive(agent));
}

TEST_F(LoopTest, ShutdownEndsTheRunningTurn) {
  const fs::path pidfile = workdir.path() / "pid";
  server.script = {
      reply(assignment(sh("echo $$ > '" + pidfile.string() + "'; exec sleep 60"))),
      hold(state_is("running")),
  };
  // The script ends at the next sync: the worker is shut down mid-turn.
  server.script.back().hold = false;
  // The held step answers at once, so the sync after it finds the script used up.
  server.script.back().reply = json{{"type", "no_action"}};
  pid_t agent = 0;
  // Waits for the agent's pid before answering, so the shutdown comes while the agent runs; run()
  // then requires the worker to have ended it.
  server.script.back().action = [&] { agent = written_pid(pidfile); };
  run();
  ASSERT_NE(agent, 0);
  EXPECT_FALSE(alive(agent));
}

TEST_F(LoopTest, RepliesForSessionsItDoesNotHoldAreIgnored) {
  // Replies naming "other" are ignored both while the worker is idle and while it holds s1; only
  // s1's session_complete frees the worker, and no event is posted for "other".
  server.script = {
      reply(json{{"type", "task_available"}, {"sessionId", "other"}}),
      reply(json{{"type", "session_complete"}, {"sessionId", "other"}},
            expect_idle),
      reply(assignment(sh("true"))),
      hold(),
      reply(json{{"type", "no_action"}}),
      reply(prompt(text_message({"x"}), "other"), state_is("waiting_for_event")),
      reply(json{{"type", "session_complete"}, {"sessionId", "other"}}, state_is("waiting_for_event")),
      reply(json{{"type", "session_complete"}, {"sessionId", "s1"}}, state_is("waiting_for_event")),
      reply(json{{"type", "no_action"}}, expect_idle),
  };
  run();
  EXPECT_TRUE(server.events.empty());
}

}  // namespace
