#pragma once

// The real server (no workers) over a scratch database of each backend, for
// tests that drive its git work through HTTP: a directory of the test's own
// (`root_`) holding `tmp`, the server's TMPDIR, and `bin`, for programs a
// test puts first on the server's search path; and the steps that make a
// project's repository and a session on a branch of it, with its worktree.
//
//   class Diffs : public lwtest::ProjectServerTest {};
//   TEST_P(Diffs, Answer) {
//     ASSERT_NO_FATAL_FAILURE(start());
//     const auto [session, worktree] = session_on_branch("b");
//     auto r = client_->get("/api/sessions/" + session + "/worktree/diff");
//   }
//   LW_INSTANTIATE_BACKENDS(Diffs);

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/temp_dir.hpp"

namespace lwtest {

class ProjectServerTest : public DbTest {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  void SetUp() override;
  // Stops a server still running (its output is shown when the test failed).
  void TearDown() override;

  // Starts the real server with `env` added to its environment and a client
  // on it. `prefix` is a command that runs the server (a program that changes
  // how it runs). The liveness scan leaves sessions to the test.
  void start(Env env = {}, std::vector<std::string> prefix = {});
  // The environment that puts `bin` first on the server's search path.
  Env bin_first_on_path() const;
  // Signals the server and waits for it to end; its output is shown when
  // the test has failed.
  std::optional<ExitStatus> stop(int sig = SIGTERM);

  HttpResponse post(const std::string& target, const nlohmann::json& body);
  // `n` GETs of `target` sent at once, each on a connection of its own, and
  // their answers once all have ended (nothing where a connection ended
  // without one).
  std::vector<std::optional<HttpResponse>> get_at_once(const std::string& target, std::size_t n);

  // A new agent (a name of its own each time) of the SDK driver.
  std::string agent();
  // A repository root_/`name` with one commit, registered as a project:
  // the repository and the project's id.
  std::pair<std::filesystem::path, std::string> project(const std::string& name);
  // An execution of `agent_id`; with a project, in it, and with a branch, on it.
  nlohmann::json execution_body(const std::string& agent_id, const std::string& project_id = {},
                                const std::string& branch = {});
  // A session of `agent_id` on `branch` of the project, and its worktree.
  std::pair<std::string, std::filesystem::path> session_in(const std::string& agent_id,
                                                           const std::string& project_id,
                                                           const std::string& branch);
  // A session of a new agent on a new branch of a new project "repo" (its
  // repository is session_repo()), and its worktree.
  std::pair<std::string, std::filesystem::path> session_on_branch(const std::string& branch);
  std::filesystem::path session_repo() const { return root_ / "repo"; }

  // The git directory of a checkout.
  static std::filesystem::path git_dir_of(const std::filesystem::path& worktree);
  // The git that the test's own search path finds.
  static std::string real_git();

  TempDir temp_;
  std::filesystem::path root_;
  std::optional<Process> server_;
  std::optional<HttpClient> client_;
  std::uint16_t port_ = 0;

 private:
  int agents_ = 0;
};

}  // namespace lwtest
