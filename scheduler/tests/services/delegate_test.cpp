/*
 * Tests for the delegate tool, which lets a calling session start a child session and stores four
 * things together: the child's sessions row, a platform event on the caller, a message event on
 * the child, and the child's first task_queue row. The Delegate fixture reads these back through
 * child_row, tasks_of and totals. Tests compare a totals snapshot taken before a call with one
 * taken after, to show that refusals, a caller that has ended, and injected storage failures all
 * leave every table unchanged. Other tests cover the rendered system prompt, cwd checks and
 * canonical form, worker pickup, and the width limit, including under concurrent calls.
 */
#include "services/delegate.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/mcp_fixture.hpp"
#include "services/rows.hpp"

namespace {

namespace fs = std::filesystem;
using lwtest::mcp::add_to_pool;
using lwtest::mcp::insert_execution;
using lwtest::mcp::insert_session;
using nlohmann::json;
using scheduler::db::Conn;

// Parameterised by database backend through TEST_P, so each test runs against a fresh fixture
// database seeded by McpTest.
class Delegate : public lwtest::mcp::McpTest {
 protected:
  // Holds the sessions columns the tests check; parent becomes "" when parent_session_id is NULL.
  struct Child {
    std::string parent;
    std::string agent_id;
    std::optional<std::string> cwd;
    std::string status;
    std::string slug;
    std::optional<std::string> worktree_path;
  };

  // Reads one session by id. An ASSERT inside the lambda returns only from the lambda, so a
  // missing row leaves child default-constructed in a test that is already failed.
  Child child_row(const std::string& id) {
    Child child;
    with_conn([&](Conn& c) {
      auto row = c.fetch_one(
          "SELECT parent_session_id, agent_id, cwd, status, slug, worktree_path, execution_id FROM sessions "
          "WHERE id = ?",
          {id});
      ASSERT_TRUE(row.has_value()) << id << ": " << row.error().message;
      // opt_text yields an expected holding an optional: value() unwraps the expected, and
      // value_or maps SQL NULL to "".
      child.parent = row->opt_text("parent_session_id").value().value_or("");
      child.agent_id = row->text("agent_id").value();
      child.cwd = row->opt_text("cwd").value();
      child.status = row->text("status").value();
      child.slug = row->text("slug").value();
      child.worktree_path = row->opt_text("worktree_path").value();
      // Every session read through this helper must belong to execution e1, so children made in e2
      // or e3 are checked with direct queries instead.
      EXPECT_EQ(row->text("execution_id").value(), "e1");
    });
    return child;
  }

  // Returns the parsed payload of each task for the session, ordered by id, so index 0 is the
  // first task queued.
  std::vector<json> tasks_of(const std::string& session_id) {
    std::vector<json> out;
    with_conn([&](Conn& c) {
      auto found = c.fetch_all("SELECT task_payload FROM task_queue WHERE session_id = ? ORDER BY id", {session_id});
      ASSERT_TRUE(found.has_value()) << found.error().message;
      for (const auto& row : *found) out.push_back(json::parse(row.text("task_payload").value()));
    });
    return out;
  }

  // Counts rows in the three tables a delegation writes; the defaulted == lets a before/after
  // snapshot be compared in one check.
  struct Totals {
    std::int64_t sessions, events, tasks;
    bool operator==(const Totals&) const = default;
  };
  Totals totals() { return {rows("sessions"), rows("events"), rows("task_queue")}; }
};

// Links two catalogue MCP servers to proj-1, one launched by command and one reached by URL, so
// the task payload's mcp_servers map can be checked.
TEST_P(Delegate, StoresTheChildItsEventsAndItsFirstTaskTogether) {
  with_conn([](Conn& c) {
    lwtest::catalogue::insert_mcp_server(c, "m1", "files", R"({"command":"fs-server","args":["--ro"]})");
    lwtest::catalogue::insert_mcp_server(c, "m2", "web", R"({"url":"http://127.0.0.1:9/mcp","type":"x"})", "http");
    lwtest::catalogue::exec(c, "INSERT INTO project_mcp_servers (project_id, mcp_server_id) VALUES ('proj-1', 'm1')");
    lwtest::catalogue::exec(c, "INSERT INTO project_mcp_servers (project_id, mcp_server_id) VALUES ('proj-1', 'm2')");
  });
  // Subscribes before the call so the announcements made during delegation are captured.
  auto rx = state().events.subscribe();

  const json answer = tool("root", "delegate", {{"agent", "helper"}, {"prompt", "Write the parser"}});

  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The tool's text content is itself a JSON document whose only key is session_id.
  const json result = json::parse(answer["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(result.size(), 1u) << result.dump();
  const std::string id = result["session_id"].get<std::string>();
  // Checks the whole MCP result envelope, including isError false.
  EXPECT_EQ(answer["result"], json::parse(R"({"content":[{"text":"{\"session_id\":\")" + id +
                                          R"(\"}","type":"text"}],"isError":false})"));

  // The child: submitted under the caller, in the caller's directory.
  const Child child = child_row(id);
  EXPECT_EQ(child.parent, "root");
  // The agent is named "helper" in the call but stored by its id.
  EXPECT_EQ(child.agent_id, "agent-2");
  EXPECT_EQ(child.cwd, project_dir().string());
  EXPECT_EQ(child.status, "submitted");
  EXPECT_EQ(child.worktree_path, std::nullopt);
  EXPECT_NE(child.slug, "");
  // The new slug must differ from the slugs already held by root's existing children.
  EXPECT_NE(child.slug, "gone-owl");
  EXPECT_NE(child.slug, "calm-lynx");

  // One platform event on the caller, one message on the child, nothing else.
  const auto root_events = events_of("root");
  ASSERT_EQ(root_events.size(), 1u);
  EXPECT_EQ(root_events[0].first, "platform");
  // The caller's platform event records the agent name, the child id and the prompt under type
  // "delegate".
  EXPECT_EQ(root_events[0].second, R"({"parts":[{"data":{"agent":"helper","child_session_id":")" + id +
                                       R"(","prompt":"Write the parser","type":"delegate"}}],"role":"ROLE_AGENT"})");
  const auto child_events = events_of(id);
  ASSERT_EQ(child_events.size(), 1u);
  EXPECT_EQ(child_events[0].first, "message");
  // The child's message starts with a sender part carrying the caller's slug and session id,
  // followed by the prompt text.
  EXPECT_EQ(child_events[0].second,
            R"({"parts":[{"data":{"name":"bold-hawk","session_id":"root","type":"sender"}},)"
            R"({"text":"Write the parser"}],"role":"ROLE_USER"})");
  EXPECT_EQ(rows("events"), 2);

  // Both announced, the hand-over first.
  const auto ids = announced(rx);
  ASSERT_EQ(ids.size(), 2u);
  // Event ids are announced in ascending order, so the caller's hand-over event comes before the
  // child's message.
  EXPECT_LT(ids[0], ids[1]);

  // The first task, compared whole apart from the rendered prompt.
  const auto tasks = tasks_of(id);
  ASSERT_EQ(tasks.size(), 1u);
  json task = tasks[0];
  const std::string prompt = task["agent_config"]["system_prompt"].get<std::string>();
  // The hierarchical name is the parent's name, a slash, then the child's slug, for example
  // "bold-hawk/<slug>".
  const std::string name = "bold-hawk/" + child.slug;
  // A child of the depth-0 root gets the sub-lead role and a Delegation section, but no Escalate
  // section.
  EXPECT_TRUE(prompt.starts_with("# Loomwright Environment\nYou are **" + name +
                                 "** (config: `helper`), role: sub-lead.\nYour slug: `" + child.slug +
                                 "`  \nHierarchical name: `" + name + "`  \nParent: bold-hawk\n\n## Delegation\n"))
      << prompt;
  EXPECT_EQ(prompt.find("## Escalate"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\n\n## REST API\n"), std::string::npos) << prompt;
  // The prompt ends with a "---" separator followed by the text "Be brief.".
  EXPECT_TRUE(prompt.ends_with("\n---\n\nBe brief.")) << prompt;
  // The rendered prompt is removed so the rest of the payload can be compared exactly.
  task["agent_config"].erase("system_prompt");
  EXPECT_EQ(task, json::parse(R"({
    "agent_config": {"model": "m1"},
    "agent_id": "agent-2",
    "cwd": ")" + project_dir().string() + R"(",
    "driver": {"config": {"net": false}, "platform": "claude_sdk"},
    "mcp_servers": {
      "files": {"args": ["--ro"], "command": "fs-server", "type": "stdio"},
      "web": {"type": "http", "url": "http://127.0.0.1:9/mcp"}
    },
    "message": {"parts": [{"text": "Write the parser"}], "role": "ROLE_USER"},
    "project_id": "proj-1"
  })"));
}

// The child's first task is what a worker receives from sync; the response echoes the payload
// stored in task_queue.
TEST_P(Delegate, AWorkerClaimsTheChildWithItsFirstTask) {
  const std::string id = tool_ok("root", "delegate", {{"agent", "helper"}, {"prompt", "p"}}).value("session_id", "");
  const auto tasks = tasks_of(id);
  ASSERT_EQ(tasks.size(), 1u);

  auto r = client().post_json("/api/worker/sync", "{}");

  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"type", "session_assigned"},
                            {"sessionId", id},
                            {"task",
                             {{"executionId", "e1"}, {"sessionId", id}, {"taskId", 1}, {"taskPayload", tasks[0]}}}}));
  // Handing out the task moves the child from submitted to working.
  EXPECT_EQ(child_row(id).status, "working");
  // Handed out: stored until the worker reports the turn, waiting for no one.
  EXPECT_EQ(rows("task_queue"), 1);
  EXPECT_EQ(tasks_of(id).size(), 1u);
  auto again = client().post_json("/api/worker/sync", "{}");
  // A second sync finds nothing left to hand out, even though the first task row is still stored.
  EXPECT_EQ(again.json(), json({{"type", "no_action"}}));
}

// s2 sits at depth 1 under r2 in execution e2, which has no project. Its child is therefore a
// leaf, and the agent's non-object config and non-JSON sandbox settings are checked for what they
// produce.
TEST_P(Delegate, ChildrenOfASubLeadAreLeavesAndKeepAMissingCwdMissing) {
  with_conn([](Conn& c) {
    // An execution without project whose pool holds an agent with odd settings.
    lwtest::catalogue::insert_agent(
        c, {.id = "agent-5", .name = "plain", .config = "[1,2]", .sandbox_config = "not json"});
    insert_execution(c, "e2", std::nullopt, "working", 2, 3);
    add_to_pool(c, "e2", "agent-5");
    insert_session(c, {.id = "r2", .execution_id = "e2", .slug = "wise-crow"});
    insert_session(c, {.id = "s2", .execution_id = "e2", .parent = "r2", .slug = "slow-moth"});
  });

  const json result = tool_ok("s2", "delegate", {{"agent", "plain"}, {"prompt", "p"}});
  const std::string id = result["session_id"].get<std::string>();

  const auto tasks = tasks_of(id);
  ASSERT_EQ(tasks.size(), 1u);
  json task = tasks[0];
  const std::string prompt = task["agent_config"]["system_prompt"].get<std::string>();
  // The leaf role drops both the Delegation section and the "---" separator, and the parent line
  // uses the caller's full hierarchical name.
  EXPECT_NE(prompt.find("), role: leaf.\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\nParent: wise-crow/slow-moth"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("## Delegation"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("\n---\n"), std::string::npos) << prompt;
  // With config "[1,2]", agent_config carries only system_prompt, and the unparseable sandbox
  // settings become a null driver config.
  EXPECT_EQ(task["agent_config"].size(), 1u);
  task.erase("agent_config");
  // With no project and no cwd, the payload has no cwd, project_id or mcp_servers keys.
  EXPECT_EQ(task, json::parse(R"({
    "agent_id": "agent-5",
    "driver": {"config": null, "platform": "claude_sdk"},
    "message": {"parts": [{"text": "p"}], "role": "ROLE_USER"}
  })"));
  with_conn([&](Conn& c) {
    auto row = c.fetch_one("SELECT cwd FROM sessions WHERE id = ?", {id});
    ASSERT_TRUE(row.has_value());
    // No cwd was given and the caller has none, so the column stays NULL rather than an empty
    // string.
    EXPECT_TRUE(row->is_null("cwd"));
  });

  // The leaf it made has no tools at all.
  EXPECT_EQ(call(id, "tools/list")["result"]["tools"], json::array());
}

// Each case must fail with JSON-RPC code -32602 and its exact message, and together they must not
// change any table.
TEST_P(Delegate, RefusalsLeaveNothingBehind) {
  const fs::path outside = scratch_dir() / "outside";
  // Because this path's text starts with the project directory's text, containment must compare
  // whole path components.
  const fs::path sibling = scratch_dir() / "project-b";  // its path text begins with the project's
  fs::create_directories(outside);
  fs::create_directories(sibling);
  // A link inside the project that points outside it; a check on the unresolved path text would
  // accept it.
  fs::create_directory_symlink(outside, project_dir() / "escape");
  with_conn([](Conn& c) {
    // A root lead without a working directory, and its child that has one.
    insert_execution(c, "e2", std::nullopt, "working", 2, 3);
    add_to_pool(c, "e2", "agent-2");
    insert_session(c, {.id = "r2", .execution_id = "e2", .slug = "wise-crow"});
    insert_session(c, {.id = "s2", .execution_id = "e2", .parent = "r2", .slug = "slow-moth", .cwd = "/tmp"});
  });
  const std::string not_in_pool =
      "agent 'outsider' is not available in this execution. Available agents can be listed via the execution's "
      "agent pool.";
  struct Case {
    const char* caller;
    json arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"root", {{"agent", "nobody"}, {"prompt", "p"}}, "agent not found: nobody"},
      {"root", {{"agent", "off"}, {"prompt", "p"}}, "agent is disabled: off"},
      {"root", {{"agent", "outsider"}, {"prompt", "p"}}, not_in_pool},
      {"root", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", "project/src"}},
       "cwd must be an absolute path: project/src"},
      {"root", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", ""}}, "cwd must be an absolute path: "},
      {"root", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", (project_dir() / "missing").string()}},
       "cwd path does not exist: " + (project_dir() / "missing").string()},
      {"root", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", outside.string()}},
       "child cwd must be within lead session's directory tree"},
      {"root", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", sibling.string()}},
       "child cwd must be within lead session's directory tree"},
      {"root", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", (project_dir() / "src/../..").string()}},
       "child cwd must be within lead session's directory tree"},
      {"root", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", (project_dir() / "escape").string()}},
       "child cwd must be within lead session's directory tree"},
      // The sub-lead's own cwd does not count: the root lead's bounds the tree.
      {"s2", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", "/tmp"}},
       "cannot verify cwd containment: lead session has no cwd"},
  };
  // Taken once before all the cases, so the final comparison covers all of them at once.
  const Totals before = totals();
  for (const Case& k : cases) {
    EXPECT_EQ(tool_error(k.caller, "delegate", k.arguments), json({{"code", -32602}, {"message", k.message}}))
        << k.arguments;
  }
  EXPECT_EQ(totals(), before);
}

// A lead authenticated just before its execution or its own session ended
// must not leave a child running behind the end: the delegation reads its
// caller again inside its transaction and refuses.
TEST_P(Delegate, ACallerThatEndedSinceItsAuthenticationGetsNoChild) {
  struct Case {
    const char* what;
    const char* execution_status;
    const char* root_status;
  };
  const std::vector<Case> cases = {
      {"execution cancelled", "canceled", "canceled"},
      {"execution completed", "completed", "completed"},
      {"lead session failed", "working", "failed"},
  };
  for (const Case& k : cases) {
    with_conn([&](Conn& c) {
      // Each case overwrites both statuses, so the third case sets the execution back to working
      // and leaves only the session ended.
      lwtest::catalogue::exec(c, "UPDATE executions SET status = ? WHERE id = 'e1'", {k.execution_status});
      lwtest::catalogue::exec(c, "UPDATE sessions SET status = ? WHERE id = 'root'", {k.root_status});
    });
    const Totals before = totals();
    const scheduler::services::delegate::Caller caller{
        .session_id = "root", .execution_id = "e1", .project_id = "proj-1", .depth = 0, .max_depth = 2, .max_width = 3};
    auto outcome = boost::asio::co_spawn(server_io(),
                                         scheduler::services::delegate::delegate(state().db, *state().queue,
                                                                                 state().events, caller,
                                                                                 {"helper", "Write the parser", {}}),
                                         boost::asio::use_future)
                       .get();
    ASSERT_FALSE(outcome.has_value()) << k.what << ": child " << *outcome;
    EXPECT_EQ(outcome.error(), scheduler::services::ToolError::refused(
                                   "Cannot delegate: the calling session or its execution has ended."))
        << k.what;
    EXPECT_EQ(totals(), before) << k.what;
  }
}

// A trigger makes one insert abort. With 'platform' the first event fails; with 'message' the
// platform event is already written, so it must be rolled back. Each failure must give code
// -32603, a message naming the failed step, unchanged totals and no announcements.
TEST_P(Delegate, AFailureWhileStoringLeavesNoChildBehind) {
  struct Case {
    const char* table;
    const char* condition;
    const char* message;  // the start of the error's message
  };
  const Case cases[] = {
      {"events", "NEW.event_type = 'platform'", "insert delegate event failed: "},
      {"events", "NEW.event_type = 'message'", "insert child prompt failed: "},
      {"task_queue", "1 = 1", "insert task_queue failed: "},
  };
  // Taken once outside the loop, so every case must roll back completely for later comparisons to
  // hold.
  const Totals before = totals();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    with_conn([&](Conn& c) {
      const bool sqlite = c.backend() == scheduler::db::DbBackend::Sqlite;
      // SQLite and the other backend need different trigger bodies to raise the error.
      lwtest::rows::trigger(c, "refuse_store", "BEFORE INSERT", k.table, k.condition,
                            sqlite ? "SELECT RAISE(ABORT, 'store refused');" : "RAISE EXCEPTION 'store refused';");
    });
    auto rx = state().events.subscribe();

    const json error = tool_error("root", "delegate", {{"agent", "helper"}, {"prompt", "p"}});

    EXPECT_EQ(error["code"], -32603);
    const std::string message = error["message"].is_string() ? error["message"].get<std::string>() : "";
    EXPECT_TRUE(message.starts_with(k.message)) << message;
    EXPECT_NE(message.find("store refused"), std::string::npos) << message;
    EXPECT_EQ(totals(), before);
    EXPECT_EQ(announced(rx).size(), 0u);
    // Dropped at the end of each case so the next case can make its own trigger. On the non-SQLite
    // backend the trigger is dropped per table, and its function refuse_store_fn is dropped too.
    with_conn([&](Conn& c) {
      if (c.backend() == scheduler::db::DbBackend::Sqlite) {
        lwtest::catalogue::exec(c, "DROP TRIGGER refuse_store");
      } else {
        lwtest::catalogue::exec(c, std::string("DROP TRIGGER refuse_store ON ") + k.table);
        lwtest::catalogue::exec(c, "DROP FUNCTION refuse_store_fn");
      }
    });
  }
}

// The requested cwd is resolved once: the session row and the task both keep the canonical path,
// without "..", "." or a trailing slash, and with the link resolved.
TEST_P(Delegate, ExplicitCwdIsJudgedAndKeptInItsCanonicalForm) {
  fs::create_directory_symlink(project_dir() / "src", project_dir() / "current");
  struct Case {
    fs::path requested;
    fs::path kept;
  };
  const Case cases[] = {
      {project_dir(), project_dir()},
      {project_dir() / "src/../src/.", project_dir() / "src"},
      {project_dir().string() + "/", project_dir()},
      // A link is followed once, when the path is judged; moving the link
      // later cannot move the child.
      {project_dir() / "current", project_dir() / "src"},
  };
  for (const Case& k : cases) {
    const json result = tool_ok("root", "delegate", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", k.requested}});
    const std::string id = result.value("session_id", "");
    EXPECT_EQ(child_row(id).cwd, k.kept.string()) << k.requested;
    const auto tasks = tasks_of(id);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["cwd"], k.kept.string()) << k.requested;
    with_conn([&](Conn& c) {
      // Ending each child keeps root under its width limit of 3 across these four delegations.
      lwtest::catalogue::exec(c, "UPDATE sessions SET status = 'completed' WHERE id = ?", {id});
    });
  }
}

// Children in input-required count as live but completed ones do not. With "sub" and "idle" live,
// the third delegation succeeds and the fourth is refused.
TEST_P(Delegate, WidthCountsOnlyTheCallersLiveChildren) {
  // root has "sub" (working) and "done" (completed); "leaf" is sub's child.
  with_conn([](Conn& c) {
    insert_session(c, {.id = "idle", .parent = "root", .status = "input-required", .slug = "idle-ant"});
  });
  std::set<std::string> slugs = {"calm-lynx", "gone-owl", "idle-ant"};
  const json third = tool_ok("root", "delegate", {{"agent", "helper"}, {"prompt", "p"}});
  slugs.insert(child_row(third.value("session_id", "")).slug);
  // The set already holds the other child slugs, so a size of 4 means the new slug is distinct.
  EXPECT_EQ(slugs.size(), 4u) << "siblings share a slug";

  const Totals before = totals();
  EXPECT_EQ(tool_error("root", "delegate", {{"agent", "helper"}, {"prompt", "p"}}),
            json({{"code", -32602},
                  {"message",
                   "Cannot delegate: maximum active children (3) reached. Release idle children or wait for "
                   "completions."}}));
  EXPECT_EQ(totals(), before);

  // Ending a child frees its slot.
  with_conn([](Conn& c) { lwtest::catalogue::exec(c, "UPDATE sessions SET status = 'failed' WHERE id = 'idle'"); });
  tool_ok("root", "delegate", {{"agent", "helper"}, {"prompt", "p"}});
}

// Nine threads call delegate on r3, whose execution allows 4 live children. Exactly 4 must succeed
// and 5 must be refused, with one child row, two events, one task and a distinct slug per success.
TEST_P(Delegate, ConcurrentDelegationsNeverPassTheWidthLimit) {
  constexpr int kWidth = 4;
  constexpr int kCalls = kWidth + 5;
  with_conn([](Conn& c) {
    insert_execution(c, "e3", std::nullopt, "working", 2, kWidth);
    add_to_pool(c, "e3", "agent-2");
    insert_session(c, {.id = "r3", .execution_id = "e3", .slug = "busy-bee"});
  });
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  // Each thread writes only its own slot, so the vector needs no lock and failures are reported
  // after join.
  std::vector<std::string> unexpected(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      // Each thread uses its own HttpClient, so the requests can run at the same time.
      lwtest::HttpClient own("127.0.0.1", port());
      const json request = {{"jsonrpc", "2.0"},
                            {"id", i},
                            {"method", "tools/call"},
                            {"params", {{"name", "delegate"}, {"arguments", {{"agent", "helper"}, {"prompt", "p"}}}}}};
      auto r = own.post_json("/mcp", request.dump(), {{"Authorization", "Bearer r3"}});
      // A non-200 reply becomes an empty JSON value, which is recorded in the thread's unexpected
      // slot.
      const json answer = r.status == 200 ? r.json() : json();
      if (answer.contains("result")) {
        ++created;
      } else if (answer.contains("error") && answer["error"]["message"].get<std::string>().starts_with(
                                                 "Cannot delegate: maximum active children (4)")) {
        ++refused;
      } else {
        unexpected[i] = std::to_string(r.status) + " " + r.body;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& u : unexpected) EXPECT_EQ(u, "");
  EXPECT_EQ(created.load(), kWidth);
  EXPECT_EQ(refused.load(), kCalls - kWidth);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE parent_session_id = 'r3'"), kWidth);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE execution_id = 'e3'"), 2 * kWidth);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE execution_id = 'e3'"), kWidth);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT slug) AS n FROM sessions WHERE parent_session_id = 'r3'"), kWidth);
}

// Containment holds when the child equals the base or continues it after a separator. "/a/bc" is
// outside "/a/b", and "/" contains every absolute path.
TEST(DelegateContainment, ComparesWholePathComponents) {
  using scheduler::services::delegate::is_within;
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/c"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
  EXPECT_TRUE(is_within("/", "/anything"));
}

// Instantiates the Delegate suite once per database backend; tests that need different SQL branch
// on c.backend().
LW_INSTANTIATE_BACKENDS(Delegate);

}  // namespace
