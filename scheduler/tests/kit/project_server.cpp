/*
 * Runs the real server against the fixture's scratch database and drives its git work through
 * HTTP. SetUp prepares root_/tmp and root_/bin in a temporary directory after DbTest's own set-up.
 * start spawns the server, reads its port from the ready line and opens client_ on it. The helpers
 * then create agents, projects with a one-commit repository, and sessions with worktrees through
 * the API, and stop or TearDown ends the server.
 */
#include "kit/project_server.hpp"

#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/real_server.hpp"
#include "kit/shell.hpp"

namespace lwtest {

namespace fs = std::filesystem;
using nlohmann::json;

void ProjectServerTest::SetUp() {
  DbTest::SetUp();
  // Nothing more is set up once DbTest has skipped the test.
  if (IsSkipped()) return;
  release_conn();
  root_ = temp_.path();
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "bin");
}

void ProjectServerTest::TearDown() {
  // The client is dropped before the server is stopped, as stop does too.
  client_.reset();
  if (server_) stop();
  DbTest::TearDown();
}

void ProjectServerTest::start(Env env, std::vector<std::string> prefix) {
  // No workers; the index, projects and working directory all live under root_.
  ProcessOptions options = real_server_options(url(), root_, 0);
  options.env["TMPDIR"] = (root_ / "tmp").string();
  // Set before the caller's env is applied, so the caller can override it.
  options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "600";
  // The caller's entries win, and a nullopt removes a variable.
  for (auto& [name, value] : env) options.env[name] = value;
  fs::path program = LOOMWRIGHT_BIN;
  // The prefix's first word becomes the program, and its remaining words, then the server path,
  // then the server arguments become its args. Example: {"env","FOO=1"} runs env with "FOO=1",
  // LOOMWRIGHT_BIN, "--port", "0", and so on.
  if (!prefix.empty()) {
    program = prefix.front();
    prefix.erase(prefix.begin());
    prefix.emplace_back(LOOMWRIGHT_BIN);
    prefix.insert(prefix.end(), options.args.begin(), options.args.end());
    options.args = std::move(prefix);
  }
  server_.emplace(Process::start(program, std::move(options)));
  auto port = wait_until_ready(*server_);
  // On failure the ASSERT returns from start with server_ still set, so TearDown still stops it;
  // callers wrap start in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(port) << server_->stdout_text();
  port_ = *port;
  client_.emplace("127.0.0.1", *port);
}

ProjectServerTest::Env ProjectServerTest::bin_first_on_path() const {
  return {{"PATH", (root_ / "bin").string() + ":" + std::getenv("PATH")}};
}

// Expects a running server_, which it dereferences unconditionally; server_ is reset whatever the
// exit.
std::optional<ExitStatus> ProjectServerTest::stop(int sig) {
  client_.reset();
  server_->signal(sig);
  auto exit = server_->wait();
  // stdout_all waits for the stream to close, so the shown output is complete.
  if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_->stdout_all();
  server_.reset();
  return exit;
}

HttpResponse ProjectServerTest::post(const std::string& target, const json& body) {
  return client_->post_json(target, body.dump());
}

std::vector<std::optional<HttpResponse>> ProjectServerTest::get_at_once(const std::string& target, std::size_t n) {
  // One slot per request, each filled by its own thread; a slot stays empty when the connection or
  // the request throws.
  std::vector<std::optional<HttpResponse>> answers(n);
  std::vector<std::jthread> calls;
  for (auto& answer : answers) {
    // Each thread takes the port by value and its own slot by reference; the slots are distinct,
    // so no lock is needed.
    calls.emplace_back([&answer, &target, port = port_] {
      try {
        HttpClient own("127.0.0.1", port);
        answer = own.get(target);
      } catch (const std::exception&) {
      }
    });
  }
  // Clearing the jthreads joins them all, so every answer is written before it is returned.
  calls.clear();
  return answers;
}

std::string ProjectServerTest::agent() {
  std::string driver;
  // Takes the id of the last driver whose platform is claude_sdk; with none, driver stays empty.
  for (const auto& d : client_->get("/api/drivers").json()) {
    if (d["platform"] == "claude_sdk") driver = d["id"];
  }
  // Names a1, a2 and so on from agents_ keep agents distinct within a test.
  auto r = post("/api/agents",
                {{"name", fmt::format("a{}", ++agents_)}, {"driver_id", driver}, {"config", {{"command", "/bin/cat"}}}});
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json()["id"];
}

std::pair<fs::path, std::string> ProjectServerTest::project(const std::string& name) {
  const fs::path repo = root_ / name;
  fs::create_directories(repo);
  // The identity is set in the repository itself, so the base commit of a.txt on main does not
  // depend on the user's git configuration.
  sh(fmt::format("cd {} && git init -q -b main && git config user.name Ada && git config user.email a@e && "
                 "echo one > a.txt && git add a.txt && git commit -q -m base",
                 repo.string()));
  auto r = post("/api/projects", {{"name", name}, {"path", repo.string()}});
  EXPECT_EQ(r.status, 201) << r.body;
  return {repo, r.json()["id"]};
}

json ProjectServerTest::execution_body(const std::string& agent_id, const std::string& project_id,
                                       const std::string& branch) {
  json body{{"root_agent_id", agent_id}, {"agent_ids", {agent_id}}, {"parts", {{{"text", "go"}}}}};
  if (!project_id.empty()) body["project_id"] = project_id;
  if (!branch.empty()) body["branch"] = branch;
  return body;
}

std::pair<std::string, fs::path> ProjectServerTest::session_in(const std::string& agent_id,
                                                                const std::string& project_id,
                                                                const std::string& branch) {
  auto created = post("/api/executions", execution_body(agent_id, project_id, branch));
  EXPECT_EQ(created.status, 201) << created.body;
  // value() with a default turns a missing session_id or path into empty text instead of throwing.
  const std::string session = created.json().value("session_id", "");
  const json info = client_->get("/api/sessions/" + session + "/worktree").json();
  return {session, fs::path(info.value("path", ""))};
}

std::pair<std::string, fs::path> ProjectServerTest::session_on_branch(const std::string& branch) {
  // project("repo") creates root_/repo, which is exactly session_repo().
  auto [repo, project_id] = project(session_repo().filename().string());
  return session_in(agent(), project_id, branch);
}

fs::path ProjectServerTest::git_dir_of(const fs::path& worktree) {
  // --absolute-git-dir gives the real git directory, which for a linked worktree is not
  // worktree/.git.
  return first_line(sh(fmt::format("git -C {} rev-parse --absolute-git-dir", worktree.string())));
}

// Uses the test's own PATH, which bin_first_on_path never changes, so it finds git even when a
// test shadows git in root_/bin.
std::string ProjectServerTest::real_git() { return first_line(sh("command -v git")); }

}  // namespace lwtest
