/*
 * Tests how the service builds an agent task payload and creates executions. TaskPayload calls
 * build_task_payload directly with hand-built agents and checks the whole JSON for each input
 * shape. ExecutionCreation starts the app with plain, git, empty and linked directories, agents
 * and projects, then posts to /api/executions and checks the rows, the worktree, the first task
 * and the reply. It also checks that a refused or failed creation stores nothing. ExecutionInsert
 * calls insert_execution directly to check that queue waiters are woken only after the task row is
 * committed. The fixture tests run once per database backend.
 */
#include "services/execution.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/execution_fixtures.hpp"
#include "db/catalogue_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "kit/temp_dir.hpp"
#include "services/briefing.hpp"
#include "services/prompt.hpp"
#include "services/service_fixture.hpp"

namespace {

using nlohmann::json;
using scheduler::db::Agent;
using scheduler::db::ProjectMcpServer;
using scheduler::services::execution::build_task_payload;
using scheduler::services::execution::MissingSandboxConfig;
using scheduler::services::execution::TaskPayloadInput;

// Builds an agent with a fixed id, name and agent type; only the configuration text and the
// optional sandbox text vary between cases.
Agent agent(std::string config, std::optional<std::string> sandbox) {
  Agent a;
  a.id = "agent-1";
  a.name = "lead";
  a.agent_type = "claude_sdk";
  a.config = std::move(config);
  a.sandbox_config = std::move(sandbox);
  return a;
}

// One payload input together with the exact JSON the builder must return; the name is printed when
// a case fails.
struct PayloadCase {
  const char* name;
  std::string config;
  std::optional<std::string> sandbox;
  MissingSandboxConfig missing;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  std::vector<ProjectMcpServer> servers;
  std::optional<std::string> resume;
  json expected;
};

TEST(TaskPayload, IsBuiltWholeForEveryShape) {
  const json message = {{"parts", json::array({{{"text", "go"}}})}, {"role", "ROLE_USER"}};
  // The expected objects list every key, so any extra key in the payload, such as mcp_servers, cwd
  // or resumeSessionId, fails the comparison.
  const std::vector<PayloadCase> cases = {
      {.name = "first task without project: prompt replaces the configured one, no sandbox gives null",
       .config = R"({"model":"m","system_prompt":"old"})",
       .sandbox = std::nullopt,
       .missing = MissingSandboxConfig::Null,
       .cwd = "/w",
       .project_id = std::nullopt,
       .servers = {{"m1", "web", "http", {{"url", "http://x"}}}},  // ignored without a project
       .resume = std::nullopt,
       .expected = {{"agent_config", {{"model", "m"}, {"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"cwd", "/w"},
                    {"driver", {{"config", nullptr}, {"platform", "claude_sdk"}}},
                    {"message", message}}},
      {.name = "configuration that is an array or not JSON; sandbox not JSON on a resumed session",
       .config = "[1,2]",
       .sandbox = "{not json",
       .missing = MissingSandboxConfig::EmptyObject,
       .cwd = "/w",
       .project_id = std::nullopt,
       .servers = {},
       .resume = "agent-session-9",
       .expected = {{"agent_config", {{"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"cwd", "/w"},
                    {"driver", {{"config", json::object()}, {"platform", "claude_sdk"}}},
                    {"message", message},
                    {"resumeSessionId", "agent-session-9"}}},
      {.name = "project without servers: no mcp_servers key; any JSON sandbox value is kept",
       .config = "not json at all",
       .sandbox = R"("strict")",
       .missing = MissingSandboxConfig::Null,
       .cwd = std::nullopt,
       .project_id = "p1",
       .servers = {},
       .resume = std::nullopt,
       .expected = {{"agent_config", {{"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"driver", {{"config", "strict"}, {"platform", "claude_sdk"}}},
                    {"message", message},
                    {"project_id", "p1"}}},
      {.name = "project with servers: type replaced by the transport, a non-object configuration counts as {}",
       .config = "{}",
       .sandbox = R"({"net":false})",
       .missing = MissingSandboxConfig::Null,
       .cwd = "/w",
       .project_id = "p1",
       .servers = {{"m1", "fs", "stdio", {{"command", "fs"}, {"type", "http"}}},
                   {"m2", "odd", "http", json::array({1})},
                   {"m3", "web", "http", {{"url", "http://x"}}}},
       .resume = std::nullopt,
       .expected = {{"agent_config", {{"system_prompt", "PROMPT"}}},
                    {"agent_id", "agent-1"},
                    {"cwd", "/w"},
                    {"driver", {{"config", {{"net", false}}}, {"platform", "claude_sdk"}}},
                    {"mcp_servers",
                     {{"fs", {{"command", "fs"}, {"type", "stdio"}}},
                      {"odd", {{"type", "http"}}},
                      {"web", {{"type", "http"}, {"url", "http://x"}}}}},
                    {"message", message},
                    {"project_id", "p1"}}},
  };
  // The same system prompt "PROMPT" and message go into every case, so each expected agent_config
  // ends with system_prompt "PROMPT".
  for (const auto& c : cases) {
    const Agent a = agent(c.config, c.sandbox);
    auto payload = build_task_payload({.agent = a,
                                       .system_prompt = "PROMPT",
                                       .message = message,
                                       .cwd = c.cwd,
                                       .project_id = c.project_id,
                                       .mcp_servers = c.servers,
                                       .missing_sandbox_config = c.missing,
                                       .resume_session_id = c.resume});
    EXPECT_EQ(payload, c.expected) << c.name << "\n got " << payload.dump();
  }
}

// Configuration keys z and a come out as a, system_prompt, z: the payload is written with sorted
// keys, and an empty prompt is still written.
TEST(TaskPayload, TextHasSortedKeys) {
  const Agent a = agent(R"({"z":1,"a":2})", std::nullopt);
  const json message = {{"role", "ROLE_USER"}, {"parts", json::array()}};
  auto text = build_task_payload({.agent = a, .system_prompt = "", .message = message, .cwd = "/w",
                                  .project_id = std::nullopt})
                  .dump();
  EXPECT_EQ(text,
            R"({"agent_config":{"a":2,"system_prompt":"","z":1},"agent_id":"agent-1","cwd":"/w",)"
            R"("driver":{"config":null,"platform":"claude_sdk"},"message":{"parts":[],"role":"ROLE_USER"}})");
}

// ---- Creating executions through the API.

namespace fs = std::filesystem;
using namespace lwtest::catalogue;
using lwtest::executions::git;
using lwtest::executions::make_repository;

class ExecutionCreation : public lwtest::AppTest {
 protected:
  void SetUp() override {
    // Read by the server on every worktree it makes; set before it starts.
    ::setenv("LOOMWRIGHT_PROJECTS_DIR", projects_.path().c_str(), 1);
    AppTest::SetUp();
    // Stops here if the base setup skipped the test or failed, so nothing is created on disk or in
    // the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Paths are canonicalised because the server stores resolved paths, and the tests compare
    // those stored values against these members.
    plain_ = fs::canonical(work_.path()) / "plain";
    fs::create_directories(plain_);
    repo_ = fs::canonical(work_.path()) / "repo";
    // head_ holds what make_repository returns; later tests compare it with the recorded base
    // commit and with rev-parse HEAD.
    head_ = make_repository(repo_);
    empty_repo_ = fs::canonical(work_.path()) / "empty-repo";
    // With false, this repository is the one the tests below treat as having no commits.
    make_repository(empty_repo_, false);
    // A linked worktree or submodule: ".git" is a file, not a repository.
    linked_ = fs::canonical(work_.path()) / "linked";
    fs::create_directories(linked_);
    // The file points at a gitdir that does not exist, so the directory must not be treated as a
    // repository.
    std::ofstream(linked_ / ".git") << "gitdir: /nowhere\n";
    with_conn([&](scheduler::db::Conn& c) {
      // Fixture agents are one with configuration and an own prompt, one with a sandbox, one
      // disabled and one soft-deleted. Fixture projects cover each directory kind, plus a
      // soft-deleted project over the plain directory.
      insert_agent(c, {.id = "a-lead",
                       .name = "lead",
                       .config = R"({"model":"m","system_prompt":"old"})",
                       .system_prompt = "Be brief."});
      insert_agent(c, {.id = "a-helper", .name = "helper", .sandbox_config = R"({"net":false})"});
      insert_agent(c, {.id = "a-off", .name = "off", .enabled = false});
      insert_agent(c, {.id = "a-gone", .name = "gone"});
      soft_delete(c, "agents", "a-gone");
      insert_project(c, "p-plain", "plain", plain_.string());
      insert_project(c, "p-git", "git", repo_.string());
      insert_project(c, "p-empty", "empty", empty_repo_.string());
      insert_project(c, "p-linked", "linked", linked_.string());
      insert_project(c, "p-del", "deleted", plain_.string());
      soft_delete(c, "projects", "p-del");
    });
  }

  void TearDown() override {
    // The variable is removed only after the base teardown has stopped the server.
    AppTest::TearDown();
    ::unsetenv("LOOMWRIGHT_PROJECTS_DIR");
  }

  // A valid body except for the working place; merge_patch lets a test replace any key, and a null
  // value would remove it.
  static json body(json extra = json::object()) {
    json b = {{"root_agent_id", "a-lead"}, {"agent_ids", {"a-lead"}}, {"parts", {{{"text", "hi"}}}}};
    b.merge_patch(extra);
    return b;
  }
  lwtest::HttpResponse create(const json& b) { return client().post_json("/api/executions", b.dump()); }

  // Rows of every table a creation writes.
  std::vector<std::int64_t> stored_rows() {
    std::vector<std::int64_t> out;
    for (const char* table : {"executions", "sessions", "events", "execution_agents"}) {
      out.push_back(count(std::string("SELECT COUNT(*) AS n FROM ") + table));
    }
    return out;
  }
  std::int64_t tasks() { return count("SELECT COUNT(*) AS n FROM task_queue"); }

  // The ASSERT inside the lambda only leaves the lambda, so a missing row fails the test and
  // returns a default Session.
  scheduler::db::Session root_session(const std::string& id) {
    scheduler::db::Session s;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = scheduler::db::sessions::get_by_id(c, id);
      ASSERT_TRUE(row.has_value()) << row.error().message();
      s = *row;
    });
    return s;
  }

  // Parses the stored task text for the session; the ASSERT ends only the lambda, leaving out null
  // when no task row exists.
  json task_payload(const std::string& session_id) {
    json out;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one("SELECT task_payload FROM task_queue WHERE session_id = ?", {session_id});
      ASSERT_TRUE(row.has_value()) << row.error().message;
      out = json::parse(*row->text("task_payload"));
    });
    return out;
  }

  // The prompt a root session of the lead agent gets with the stored briefings.
  std::string root_prompt(const std::string& slug, const std::string& agent_name, const std::string& own) {
    std::string prompt;
    with_conn([&](scheduler::db::Conn& c) {
      const scheduler::prompt::AgentIdentity identity{.slug = slug,
                                                      .hierarchical_name = slug,
                                                      .agent_name = agent_name,
                                                      .parent = "user",
                                                      .role = scheduler::SessionRole::RootLead};
      prompt = scheduler::prompt::build_system_prompt(identity, scheduler::services::briefing::read_all(c), own);
    });
    return prompt;
  }

  lwtest::TempDir projects_;
  lwtest::TempDir work_;
  fs::path plain_;
  fs::path repo_;
  fs::path empty_repo_;
  fs::path linked_;
  std::string head_;
};

TEST_P(ExecutionCreation, RefusesBadRequestsAndWritesNothing) {
  const fs::path file = plain_ / "file.txt";
  { std::ofstream(file) << "x"; }
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // Each case fails one check, and the status and whole error body must match; "A-LEAD" shows that
  // ids are compared case-sensitively.
  const std::vector<Case> cases = {
      {body({{"agent_ids", json::array()}}), 400, "agent_ids must be non-empty"},
      {body({{"root_agent_id", "A-LEAD"}}), 400, "root_agent_id must be in agent_ids"},
      {body({{"parts", json::array()}}), 400, "parts must be non-empty"},
      {body({{"parts", {{{"text", "  \n"}, {"raw", "bytes"}}, {{"url", ""}}}}}), 400,
       "parts must contain at least one non-empty text part or file part with bytes"},
      {body({{"agent_ids", {"a-lead", "a-gone"}}}), 400, "agent not found: a-gone"},
      {body({{"agent_ids", {"a-lead", "a-off"}}}), 400, "agent is disabled: a-off"},
      {body({{"branch", "b"}, {"cwd", plain_.string()}}), 400, "branch and cwd are mutually exclusive"},
      {body({{"branch", "b"}}), 400, "at least project_id or cwd is required"},
      {body(), 400, "at least project_id or cwd is required"},
      {body({{"project_id", "p-git"}, {"branch", "-b"}}), 400, "branch name must not start with '-'"},
      {body({{"cwd", " \t "}}), 400, "cwd cannot be empty"},
      {body({{"cwd", " rel/dir "}}), 400, "cwd must be an absolute path: rel/dir"},
      {body({{"cwd", "/no/such/dir"}}), 400, "path does not exist: /no/such/dir"},
      {body({{"cwd", " " + file.string()}}), 400, "path is not a directory: " + file.string()},
      {body({{"cwd", plain_.string()}, {"project_id", "nope"}}), 400, "project not found: nope"},
      {body({{"project_id", "p-del"}}), 400, "project not found: p-del"},
      {body({{"project_id", "p-plain"}, {"branch", "b"}}), 400, "branch requires a git-backed project"},
      {body({{"project_id", "p-linked"}, {"branch", "b"}}), 400, "branch requires a git-backed project"},
      {body({{"cwd", plain_.string()}, {"max_depth", 0}}), 400, "max_depth must be between 1 and 10"},
      {body({{"cwd", plain_.string()}, {"max_depth", 11}}), 400, "max_depth must be between 1 and 10"},
      {body({{"cwd", plain_.string()}, {"max_width", -1}}), 400, "max_width must be between 1 and 50"},
      {body({{"cwd", plain_.string()}, {"max_width", 51}}), 400, "max_width must be between 1 and 50"},
      // A branch that git refuses to create leaves nothing behind either.
      {body({{"project_id", "p-git"}, {"branch", "x"}, {"root_agent_id", "a-lead"}}), 500, ""},
  };
  // Creates weftmark/x in advance, so the worktree branch for the requested "x" already exists and
  // git refuses it.
  git(repo_, {"branch", "weftmark/x"});
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << "\n" << r.body;
    if (c.error.empty()) {
      EXPECT_NE(r.json()["error"].get<std::string>().find("git worktree add failed (exit "),
                std::string::npos)
          << r.body;
    } else {
      EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.body.dump();
    }
  }
  // After every refused request, no table holds a row and no task is queued.
  EXPECT_EQ(stored_rows(), std::vector<std::int64_t>({0, 0, 0, 0}));
  EXPECT_EQ(tasks(), 0);

  // Bodies the decoding refuses never reach the checks.
  auto missing = client().post_json("/api/executions", R"({"agent_ids":["a-lead"],"parts":[]})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `root_agent_id`"), std::string::npos) << missing.body;
  // Sent through the raw request without the JSON content type, so it is refused with 415.
  auto untyped = client().request("POST", "/api/executions", {}, body({{"cwd", plain_.string()}}).dump());
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(stored_rows(), std::vector<std::int64_t>({0, 0, 0, 0}));
}

TEST_P(ExecutionCreation, StoresAPlainDirectoryExecutionWithItsFirstTask) {
  // The cwd reaches the plain directory through a symlink, with surrounding spaces and a trailing
  // slash; the stored cwd must be the resolved plain_ path.
  const fs::path link = fs::canonical(work_.path()) / "link";
  fs::create_directory_symlink(plain_, link);
  // a-lead appears twice in agent_ids, and the two execution_agents rows expected below show the
  // duplicate is stored once.
  auto r = create(body({{"cwd", "  " + link.string() + "/ "},
                        {"agent_ids", {"a-lead", "a-helper", "a-lead"}},
                        {"title", "T"},
                        {"parts", {{{"text", "hi"}}, {{"data", {{"k", 1}}}}}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const json reply = r.json();
  ASSERT_EQ(reply.size(), 2u) << r.body;  // no "warning" key at all
  const json& execution = reply["execution"];
  const std::string session_id = reply["session_id"];
  EXPECT_EQ(execution["context_id"], execution["id"]);
  EXPECT_EQ(execution["status"], "submitted");
  EXPECT_EQ(execution["title"], "T");
  EXPECT_EQ(execution["project_id"], nullptr);
  // Neither the request nor the config gives limits here, so these are the defaults, depth 2 and
  // width 5.
  EXPECT_EQ(execution["max_depth"], 2);
  EXPECT_EQ(execution["max_width"], 5);
  const std::string execution_id = execution["id"];

  auto session = root_session(session_id);
  EXPECT_EQ(session.execution_id, execution_id);
  EXPECT_EQ(session.status, "submitted");
  EXPECT_EQ(session.cwd, plain_.string());
  EXPECT_EQ(session.worktree_path, std::nullopt);
  EXPECT_EQ(session.base_commit_sha, std::nullopt);
  EXPECT_FALSE(session.slug.empty());

  const json message = {{"parts", {{{"text", "hi"}}, {{"data", {{"k", 1}}}}}}, {"role", "ROLE_USER"}};
  with_conn([&](scheduler::db::Conn& c) {
    auto rows = c.fetch_all("SELECT session_id, event_type, payload FROM events WHERE execution_id = ? ORDER BY id",
                            {execution_id});
    ASSERT_TRUE(rows.has_value());
    // Two events: the user message on the root session, then an execution-level state change with
    // no session id, from null to submitted.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(*(*rows)[0].opt_text("session_id"), session_id);
    EXPECT_EQ(*(*rows)[0].text("event_type"), "message");
    EXPECT_EQ(json::parse(*(*rows)[0].text("payload")), message);
    EXPECT_EQ(*(*rows)[1].opt_text("session_id"), std::nullopt);
    EXPECT_EQ(*(*rows)[1].text("event_type"), "state_change");
    EXPECT_EQ(*(*rows)[1].text("payload"), R"({"from":null,"to":"submitted"})");
  });
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM execution_agents WHERE execution_id = ?", {execution_id}), 2);

  // The lead's configured model is kept and its configured prompt is replaced by the built prompt;
  // an agent without a sandbox gives config null.
  const json expected = {
      {"agent_config", {{"model", "m"}, {"system_prompt", root_prompt(session.slug, "lead", "Be brief.")}}},
      {"agent_id", "a-lead"},
      {"cwd", plain_.string()},
      {"driver", {{"config", nullptr}, {"platform", "claude_sdk"}}},
      {"message", message}};
  EXPECT_EQ(task_payload(session_id), expected);
  EXPECT_EQ(tasks(), 1);
}

TEST_P(ExecutionCreation, ProjectPayloadCarriesServersAndWarnsOfAnotherActiveExecution) {
  with_conn([](scheduler::db::Conn& c) {
    // m-web's configuration says stdio but its transport is http; the payload must carry the
    // transport. m-fs uses the default transport, which the expected payload shows as stdio.
    insert_mcp_server(c, "m-web", "web", R"({"url":"http://x","type":"stdio"})", "http");
    insert_mcp_server(c, "m-fs", "fs", R"({"command":"fs"})");
    exec(c, "INSERT INTO project_mcp_servers (project_id, mcp_server_id) VALUES ('p-plain', 'm-web'), "
            "('p-plain', 'm-fs')");
    // A completed execution on the same project does not count as active, so the first creation
    // gets no warning.
    insert_execution(c, "e-done", "p-plain");
    exec(c, "UPDATE executions SET status = 'completed' WHERE id = 'e-done'");
  });
  auto quiet = create(body({{"project_id", "p-plain"}, {"root_agent_id", "a-helper"}, {"agent_ids", {"a-helper"}}}));
  ASSERT_EQ(quiet.status, 201) << quiet.body;
  EXPECT_FALSE(quiet.json().contains("warning"));
  const std::string session_id = quiet.json()["session_id"];
  auto session = root_session(session_id);
  EXPECT_EQ(session.cwd, plain_.string());  // not a repository: the project's own directory
  EXPECT_EQ(session.worktree_path, std::nullopt);

  const json expected = {
      {"agent_config", {{"system_prompt", root_prompt(session.slug, "helper", "")}}},
      {"agent_id", "a-helper"},
      {"cwd", plain_.string()},
      {"driver", {{"config", {{"net", false}}}, {"platform", "claude_sdk"}}},
      {"mcp_servers", {{"fs", {{"command", "fs"}, {"type", "stdio"}}}, {"web", {{"type", "http"}, {"url", "http://x"}}}}},
      {"message", {{"parts", {{{"text", "hi"}}}}, {"role", "ROLE_USER"}}},
      {"project_id", "p-plain"}};
  EXPECT_EQ(task_payload(session_id), expected);

  // The first execution has not ended: the second is created with a warning.
  auto warned = create(body({{"project_id", "p-plain"}}));
  ASSERT_EQ(warned.status, 201) << warned.body;
  EXPECT_EQ(warned.json()["warning"], "Another execution is active for this project");
  EXPECT_EQ(warned.json().size(), 3u);
  // Keys in record order: execution, session_id, then the warning last.
  EXPECT_EQ(warned.body.find(R"({"execution":{)"), 0u);
  const std::string tail =
      R"(,"session_id":")" + warned.json()["session_id"].get<std::string>() +
      R"(","warning":"Another execution is active for this project"})";
  EXPECT_EQ(warned.body.substr(warned.body.size() - tail.size()), tail);
}

TEST_P(ExecutionCreation, ChoosesTheWorkingPlaceOfAGitProject) {
  // A directory given by the caller: no worktree, its commit recorded.
  auto in_repo = create(body({{"cwd", repo_.string()}, {"project_id", "p-git"}}));
  ASSERT_EQ(in_repo.status, 201) << in_repo.body;
  auto s = root_session(in_repo.json()["session_id"]);
  EXPECT_EQ(s.cwd, repo_.string());
  EXPECT_EQ(s.worktree_path, std::nullopt);
  EXPECT_EQ(s.base_commit_sha, head_);

  // A repository without commits has nothing to check out.
  auto empty = create(body({{"project_id", "p-empty"}}));
  ASSERT_EQ(empty.status, 201) << empty.body;
  s = root_session(empty.json()["session_id"]);
  EXPECT_EQ(s.cwd, empty_repo_.string());
  EXPECT_EQ(s.worktree_path, std::nullopt);
  EXPECT_EQ(s.base_commit_sha, std::nullopt);

  // The fake .git file makes this project non-git, so its own directory is used with no worktree.
  auto linked = create(body({{"project_id", "p-linked"}}));
  ASSERT_EQ(linked.status, 201) << linked.body;
  s = root_session(linked.json()["session_id"]);
  EXPECT_EQ(s.cwd, linked_.string());
  EXPECT_EQ(s.worktree_path, std::nullopt);

  struct Case {
    std::optional<std::string> branch;
    std::string checked_out;  // what `rev-parse --abbrev-ref HEAD` says in the worktree
  };
  // Without a branch the worktree is detached at HEAD; a branch name gets the weftmark/ prefix.
  for (const Case& c : {Case{std::nullopt, "HEAD"}, Case{"feat/one", "weftmark/feat/one"}}) {
    json b = body({{"project_id", "p-git"}});
    if (c.branch) b["branch"] = *c.branch;
    auto r = create(b);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string execution_id = r.json()["execution"]["id"];
    const std::string session_id = r.json()["session_id"];
    s = root_session(session_id);
    // Worktrees are laid out as projects dir / project id / executions / execution id / sessions /
    // session id.
    const fs::path expected_path = projects_.path() / "p-git" / "executions" / execution_id / "sessions" / session_id;
    EXPECT_EQ(s.worktree_path, expected_path.string());
    EXPECT_EQ(s.cwd, expected_path.string());
    EXPECT_EQ(s.base_commit_sha, head_);
    ASSERT_TRUE(fs::is_directory(expected_path));
    EXPECT_EQ(git(expected_path, {"rev-parse", "HEAD"}), head_ + "\n");
    EXPECT_EQ(git(expected_path, {"rev-parse", "--abbrev-ref", "HEAD"}), c.checked_out + "\n");
    EXPECT_EQ(task_payload(session_id)["cwd"], expected_path.string());
  }
}

// The project's own filter driver, named by its attributes and configuration,
// never runs in the server when the execution's worktree is checked out.
TEST_P(ExecutionCreation, AProjectsFilterDriverDoesNotRunWhenItsWorktreeIsMade) {
  // The configured filter commands touch this marker, so its existence would show that a filter
  // ran.
  const fs::path marker = work_.path() / "filter-ran";
  std::ofstream(repo_ / ".gitattributes") << "* filter=evil\n";
  std::ofstream(repo_ / "file.txt") << "content\n";
  git(repo_, {"add", "-A"});
  git(repo_, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "attributes"});
  for (const char* key : {"filter.evil.smudge", "filter.evil.clean"}) {
    git(repo_, {"config", key, "touch " + marker.string() + "; cat"});
  }

  // Checked both for a detached worktree and for one made on a new branch.
  for (const std::optional<std::string>& branch : {std::optional<std::string>(), std::optional<std::string>("f")}) {
    json b = body({{"project_id", "p-git"}});
    if (branch) b["branch"] = *branch;
    auto r = create(b);
    ASSERT_EQ(r.status, 201) << r.body;
    const auto s = root_session(r.json()["session_id"]);
    ASSERT_TRUE(s.worktree_path.has_value());
    std::ifstream in(fs::path(*s.worktree_path) / "file.txt");
    // The file holds its committed bytes, unchanged by any smudge filter.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content\n");
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_P(ExecutionCreation, AFailedStoreLeavesNoRowTaskOrWorktree) {
  // Every statement before the task insert succeeds; the task insert fails.
  with_conn([](scheduler::db::Conn& c) { exec(c, "DROP TABLE task_queue"); });
  auto r = create(body({{"project_id", "p-git"}, {"branch", "doomed"}, {"agent_ids", {"a-lead", "a-helper"}}}));
  EXPECT_EQ(r.status, 500) << r.body;
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("insert task_queue failed: ", 0), 0u) << r.body;
  EXPECT_EQ(stored_rows(), std::vector<std::int64_t>({0, 0, 0, 0}));

  // The worktree, its registration and its branch are gone; only the empty
  // execution directory above it stays.
  std::size_t sessions_left = 0;
  // Counts entries whose parent directory is named sessions, which holds any session worktree left
  // behind.
  for (const auto& dir : fs::recursive_directory_iterator(projects_.path())) {
    if (dir.path().parent_path().filename() == "sessions") ++sessions_left;
  }
  EXPECT_EQ(sessions_left, 0u);
  EXPECT_EQ(git(repo_, {"branch", "--list", "weftmark/doomed"}), "");
  EXPECT_EQ(git(repo_, {"worktree", "list", "--porcelain"}).find("sessions"), std::string::npos);
}

TEST_P(ExecutionCreation, SlugClashesAreRetriedThenRefusedWithNothingStored) {
  // Every session insert is refused as a unique clash; each retry must still
  // find its transaction usable (PostgreSQL aborts it on a failed statement).
  with_conn([](scheduler::db::Conn& c) {
    if (c.backend() == scheduler::db::DbBackend::Sqlite) {
      exec(c, "CREATE TRIGGER clash BEFORE INSERT ON sessions BEGIN "
              "SELECT RAISE(ABORT, 'UNIQUE constraint failed: sessions.slug'); END");
    } else {
      exec(c, "CREATE FUNCTION clash() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
              "'duplicate key value violates unique constraint \"idx_sessions_slug\"'; END $$ LANGUAGE plpgsql");
      exec(c, "CREATE TRIGGER clash BEFORE INSERT ON sessions FOR EACH ROW EXECUTE FUNCTION clash()");
    }
  });
  auto r = create(body({{"cwd", plain_.string()}}));
  EXPECT_EQ(r.status, 500);
  // The error text shows three retries were made before the creation was refused.
  EXPECT_EQ(r.json(), json({{"error", "create root session failed: slug collision after 3 retries"}}));
  EXPECT_EQ(stored_rows(), std::vector<std::int64_t>({0, 0, 0, 0}));
  EXPECT_EQ(tasks(), 0);
}

TEST_P(ExecutionCreation, ResolvesLimitsFromRequestThenConfigurationThenDefault) {
  struct Case {
    // With no value the config entry is removed, so the default applies.
    std::optional<std::string> configured;  // none: the entry is deleted
    json requested;
    int status;
    json expected_depth;  // or the error
  };
  // Only plain digits with an optional leading '+' are read from config; text, a leading space or
  // an overflowing number fall back to the default 2. A request value overrides config, and an
  // out-of-range config value is refused like a request value.
  const std::vector<Case> cases = {
      {std::nullopt, json::object(), 201, 2},
      {"7", json::object(), 201, 7},
      {"+3", json::object(), 201, 3},
      {"abc", json::object(), 201, 2},
      {" 3", json::object(), 201, 2},
      {"99999999999999999999", json::object(), 201, 2},
      {"7", {{"max_depth", 4}}, 201, 4},
      {"0", json::object(), 400, "max_depth must be between 1 and 10"},
      {"7", {{"max_depth", 10}, {"max_width", 50}}, 201, 10},
  };
  // Each case first clears the max_depth config entry and then sets it when the case gives one.
  for (const auto& c : cases) {
    with_conn([&](scheduler::db::Conn& conn) {
      exec(conn, "DELETE FROM config WHERE name = 'max_depth'");
      if (c.configured) exec(conn, "INSERT INTO config (name, value) VALUES ('max_depth', ?)", {*c.configured});
    });
    json b = body({{"cwd", plain_.string()}});
    b.merge_patch(c.requested);
    auto r = create(b);
    ASSERT_EQ(r.status, c.status) << c.configured.value_or("(none)") << " " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(r.json()["execution"]["max_depth"], c.expected_depth) << c.configured.value_or("(none)");
    } else {
      EXPECT_EQ(r.json()["error"], c.expected_depth);
    }
  }
  // A configured width out of range is refused in the same way, with the width message.
  with_conn([](scheduler::db::Conn& c) { exec(c, "UPDATE config SET value = '51' WHERE name = 'max_width'"); });
  auto wide = create(body({{"cwd", plain_.string()}}));
  EXPECT_EQ(wide.status, 400);
  EXPECT_EQ(wide.json()["error"], "max_width must be between 1 and 50");
}

LW_INSTANTIATE_BACKENDS(ExecutionCreation);

// ---- The store itself: the queue's waiters hear of the task only once it is committed.

class ExecutionInsert : public lwtest::ServiceTest {
 protected:
  // Inserts the lead agent and reads it back, so insert_execution gets the stored row.
  scheduler::db::Agent lead() {
    scheduler::db::Agent agent;
    with_conn([&](scheduler::db::Conn& c) {
      insert_agent(c, {.id = "a-lead", .name = "lead"});
      auto read = scheduler::db::agents::get_by_id(c, "a-lead");
      ASSERT_TRUE(read.has_value());
      agent = *read;
    });
    return agent;
  }

  // The ids are fixed (e1, s1), so a second call can succeed only if the first failed call left no
  // rows behind.
  scheduler::Result<scheduler::services::execution::CreatedExecution> insert(const scheduler::db::Agent& agent) {
    const std::vector<std::string> ids = {"a-lead"};
    const std::vector<json> parts = {{{"text", "hi"}}};
    const scheduler::services::execution::InsertExecutionInput input{
        .root_agent = agent,
        .execution_id = "e1",
        .context_id = "ctx",
        .project_id = std::nullopt,
        .title = std::nullopt,
        .agent_ids = ids,
        .parts = parts,
        .session_id = "s1",
        .place = {.cwd = "/w", .worktree_path = std::nullopt, .base_commit = std::nullopt},
        .max_depth = 2,
        .max_width = 5};
    return run(scheduler::services::execution::insert_execution(pool(), queue(), input));
  }
};

TEST_P(ExecutionInsert, WakesWaitersOnlyWhenTheTaskWasCommitted) {
  const auto agent = lead();
  // Renaming the table makes only the task insert fail, after the execution and session statements
  // have run.
  with_conn([](scheduler::db::Conn& c) { exec(c, "ALTER TABLE task_queue RENAME TO task_queue_away"); });
  // The ticket is taken before the insert, so woken reports whether the insert notified the queue
  // after that point.
  auto before_failure = scheduler::queue::wait_ticket(queue());
  auto failed = insert(agent);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(woken(before_failure));
  // The failed insert was rolled back, leaving no execution row.
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM executions"), 0);

  with_conn([](scheduler::db::Conn& c) { exec(c, "ALTER TABLE task_queue_away RENAME TO task_queue"); });
  auto before_success = scheduler::queue::wait_ticket(queue());
  auto created = insert(agent);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The waiter is woken only by the insert whose task row was committed.
  EXPECT_TRUE(woken(before_success));
  EXPECT_EQ(created->execution.id, "e1");
  EXPECT_EQ(created->execution.status, "submitted");
  EXPECT_EQ(created->session_id, "s1");
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM task_queue WHERE session_id = 's1'"), 1);
}

LW_INSTANTIATE_BACKENDS(ExecutionInsert);

}  // namespace
