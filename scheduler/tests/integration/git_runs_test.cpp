// The real server's git runs, staged at chosen moments: a partial clone that
// would fetch through a program of its own, a git that waits for ever while
// the server stops or is killed, GIT_* variables in the server's environment,
// a new file the server cannot read, an index that names files outside the
// worktree, commit messages too big to hold, and the private directories that
// a killed server leaves behind. On both backends.

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/db.hpp"
#include "kit/files.hpp"
#include "kit/git_index.hpp"
#include "kit/http_client.hpp"
#include "kit/proc.hpp"
#include "kit/process.hpp"
#include "kit/project_server.hpp"
#include "kit/real_server.hpp"
#include "kit/shell.hpp"
#include "kit/wait.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using lwtest::eventually;
using lwtest::peak_memory;
using lwtest::read_file;
using lwtest::sh;
using lwtest::write_file;

// How long a state may take to come about; only a broken build waits so long.
constexpr std::chrono::seconds kWaitLimit{60};

void write_program(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// A process that no longer runs (gone, or a zombie waiting for its reaper).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat;
  try {
    stat = read_file(fmt::format("/proc/{}/stat", pid));
  } catch (const std::exception&) {
    return true;  // reaped between the two looks
  }
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::optional<pid_t> pid_in(const fs::path& file) {
  const std::string text = read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

std::vector<std::string> private_dirs(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("loomwright-git-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class GitRuns : public lwtest::ProjectServerTest {
 protected:
  void SetUp() override {
    ProjectServerTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(root_ / "markers");
  }

  // The server with a `git` first on its search path that waits for ever on
  // a command with `trigger` among its arguments, after writing its own
  // process id and that of the program it waits on; any other command is
  // the real git's.
  void start_with_waiting_git(const std::string& trigger) {
    write_program(root_ / "bin" / "git",
                  fmt::format("for a in \"$@\"; do\n"
                              "  if [ \"$a\" = {0} ]; then\n"
                              "    sleep 600 & echo $! > {1}/sleep.pid.tmp; echo $$ > {1}/git.pid.tmp\n"
                              "    mv {1}/sleep.pid.tmp {1}/sleep.pid; mv {1}/git.pid.tmp {1}/git.pid; wait; exit 1\n"
                              "  fi\n"
                              "done\n"
                              "exec {2} \"$@\"\n",
                              trigger, root_.string(), real_git()));
    start(bin_first_on_path());
  }

  // Both processes of the waiting git, once it waits.
  std::pair<pid_t, pid_t> waiting_git() {
    std::optional<pid_t> git, sleeper;
    EXPECT_TRUE(eventually(
        [&] {
          git = pid_in(root_ / "git.pid");
          sleeper = pid_in(root_ / "sleep.pid");
          return git && sleeper;
        },
        kWaitLimit))
        << "git never started to wait";
    fs::remove(root_ / "git.pid");
    fs::remove(root_ / "sleep.pid");
    return {git.value_or(0), sleeper.value_or(0)};
  }
};

// A partial clone whose HEAD commit is missing would be completed from its
// remote while the worktree is made: by the remote's upload-pack, through an
// ssh command or an ext:: command. None of them may run; the execution is
// refused with git's reason, and the server goes on answering and stops.
TEST_P(GitRuns, APartialCloneReachesNoRemoteWhenAWorktreeIsMade) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string agent_id = agent();
  const fs::path markers = root_ / "markers";
  auto program = [&](const std::string& name, const std::string& then) {
    const fs::path path = root_ / "bin" / name;
    write_program(path, fmt::format("touch {}/{}\n{}\n", markers.string(), name, then));
    return path.string();
  };
  struct Variant {
    std::string name;
    std::vector<std::pair<std::string, std::string>> config;
    bool armed_by_plain_git;  // the waiting one is not run by hand
  };
  const Variant variants[] = {
      {"uploadpack",
       {{"remote.origin.url", (root_ / "remote.git").string()},
        {"remote.origin.uploadpack", program("uploadpack", "exec git-upload-pack \"$@\"")}},
       true},
      {"ssh", {{"remote.origin.url", "ssh://example.invalid/x"}, {"core.sshCommand", program("ssh", "exit 1")}}, true},
      {"ext", {{"remote.origin.url", "ext::" + program("ext", "exit 1")}, {"protocol.ext.allow", "always"}}, true},
      {"waiting",
       {{"remote.origin.url", (root_ / "remote.git").string()},
        {"remote.origin.uploadpack", program("waiting", "sleep 600")}},
       false},
  };
  sh(fmt::format("git init -q --bare {}", (root_ / "remote.git").string()));

  int n = 0;
  for (const Variant& v : variants) {
    for (const bool on_branch : {true, false}) {
      SCOPED_TRACE(v.name + (on_branch ? " on a branch" : " detached"));
      auto [repo, project_id] = project(fmt::format("repo{}", ++n));
      sh(fmt::format("git -C {} config core.repositoryformatversion 1 && "
                     "git -C {} config extensions.partialClone origin",
                     repo.string(), repo.string()));
      for (const auto& [key, value] : v.config) sh(fmt::format("git -C {} config {} '{}'", repo.string(), key, value));
      // A commit that the repository lacks, as an agent committing from a
      // worktree can arrange.
      write_file(repo / ".git" / "refs" / "heads" / "main", std::string(40, '7') + "\n");

      auto r = post("/api/executions",
                    execution_body(agent_id, project_id, on_branch ? fmt::format("b{}", n) : std::string()));

      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("git worktree add failed")) << r.body;
      EXPECT_NE(r.body.find("not allowed"), std::string::npos) << r.body;
      EXPECT_EQ(std::distance(fs::directory_iterator(markers), fs::directory_iterator()), 0);
      EXPECT_EQ(client_->get("/api/health").status, 200);

      if (v.armed_by_plain_git) {
        sh(fmt::format("git -C {} worktree add --no-checkout --detach {} >/dev/null 2>&1 || true", repo.string(),
                       (root_ / fmt::format("plain{}", n)).string()));
        EXPECT_TRUE(fs::exists(markers / v.name)) << "the case is not armed";
        fs::remove(markers / v.name);
      }
    }
  }
  auto exit = stop();
  ASSERT_TRUE(exit) << "the server did not stop";
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
}

// A git run that never ends keeps neither the request nor the stop waiting,
// and nothing of it outlives the server, however the server ends.
TEST_P(GitRuns, AGitRunEndsWithTheServer) {
  ASSERT_NO_FATAL_FAILURE(start_with_waiting_git("add"));
  const std::string agent_id = agent();
  auto [repo, project_id] = project("repo");
  const json body = execution_body(agent_id, project_id, "waits");

  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped" : "killed");
    std::optional<int> answered;
    std::thread creating([&, port = port_] {
      try {
        lwtest::HttpClient own("127.0.0.1", port);
        answered = own.post_json("/api/executions", body.dump()).status;
      } catch (const std::exception&) {
        answered = 0;  // the connection ended without an answer
      }
    });
    const auto [git, sleeper] = waiting_git();
    EXPECT_EQ(client_->get("/api/health").status, 200) << "the server answers while git waits";

    auto exit = stop(sig);
    ASSERT_TRUE(exit) << "the server did not stop";
    creating.join();
    if (sig == SIGTERM) {
      EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
      EXPECT_EQ(answered, 500);
    }
    EXPECT_TRUE(eventually([&] { return ended(git) && ended(sleeper); }, kWaitLimit)) << "git outlived the server";
    if (sig == SIGTERM) {
      ASSERT_NO_FATAL_FAILURE(start_with_waiting_git("add"));
    }
  }
}

// A file of a git directory that the server reads itself is refused when it
// is no regular file, never waited on: one diff answers with the reason,
// twenty of them leave the database routes answering, and the server stops
// as usual. A FIFO where a worktree's registration names its checkout, and a
// link there to a FIFO elsewhere.
TEST_P(GitRuns, AFifoInAGitDirectoryIsRefusedNotWaitedOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string agent_id = agent();
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> stage;
  };
  const Case cases[] = {
      {"a FIFO",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
      {"a link to a FIFO",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(fifo, file);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A repository of its own: git itself waits on the FIFO when it lists
    // the repository's worktrees, as a later creation there would.
    auto [repo, project_id] = project(fmt::format("repo{}", ++n));
    const auto [session, wt] = session_in(agent_id, project_id, "fifo");
    const fs::path gitdir = repo / ".git" / "worktrees" / wt.filename() / "gitdir";
    ASSERT_TRUE(fs::is_regular_file(gitdir)) << "the registration is not where git puts it";
    c.stage(gitdir);
    const std::string diff = "/api/sessions/" + session + "/worktree/diff";

    auto one = client_->get(diff);  // the client gives up after 30 s

    EXPECT_EQ(one.status, 409) << one.body;
    EXPECT_EQ(one.json()["error"],
              fmt::format("the worktree's registration in the project's repository cannot be read: {} is not a "
                          "regular file",
                          gitdir.string()));
    std::vector<std::optional<int>> answered(20);
    std::vector<std::jthread> diffs;  // joined however the test ends
    for (auto& status : answered) {
      diffs.emplace_back([&status, &diff, port = port_] {
        try {
          lwtest::HttpClient own("127.0.0.1", port);
          status = own.get(diff).status;
        } catch (const std::exception&) {
          status = 0;  // no answer within the client's limit
        }
      });
    }
    const auto projects = client_->get("/api/projects");
    EXPECT_EQ(projects.status, 200);
    EXPECT_EQ(projects.json().size(), static_cast<std::size_t>(n));
    EXPECT_EQ(client_->get("/api/ready").status, 200);
    diffs.clear();
    for (const auto& status : answered) EXPECT_EQ(status, 409);
  }
  auto exit = stop();
  ASSERT_TRUE(exit) << "the server did not stop";
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
}

// The session's index is copied for every diff: a FIFO or a link put in its
// place is refused like any other file of the git directory, never waited on.
TEST_P(GitRuns, AFifoInPlaceOfTheIndexIsRefusedNotWaitedOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto [repo, project_id] = project("index-fifo");
  const auto [session, wt] = session_in(agent(), project_id, "index");
  const fs::path index = repo / ".git" / "worktrees" / wt.filename() / "index";
  ASSERT_TRUE(fs::is_regular_file(index)) << "the index is not where git puts it";
  fs::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);

  for (const std::string query : {"", "?stat=true"}) {
    SCOPED_TRACE(query);
    auto diff = client_->get("/api/sessions/" + session + "/worktree/diff" + query);  // the client gives up after 30 s
    EXPECT_EQ(diff.status, 409) << diff.body;
    EXPECT_EQ(diff.json()["error"], fmt::format("cannot copy the index: {} is not a regular file", index.string()));
  }
  auto exit = stop();
  ASSERT_TRUE(exit) << "the server did not stop";
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
}

// Git itself waits when another worktree's HEAD is a FIFO: every later
// creation on that project waits in git for its time limit. Those waits hold
// no thread that the database needs, so its routes keep answering, and the
// server's stop ends them.
TEST_P(GitRuns, CreationsWaitingInGitLeaveTheDatabaseRoutesAnswering) {
  // Each worktree creation leaves a mark as its git starts, then is the real git.
  write_program(root_ / "bin" / "git",
                fmt::format("for a in \"$@\"; do\n"
                            "  if [ \"$a\" = add ]; then touch {0}/add.$$; fi\n"
                            "done\n"
                            "exec {1} \"$@\"\n",
                            (root_ / "markers").string(), real_git()));
  ASSERT_NO_FATAL_FAILURE(start(bin_first_on_path()));
  const std::string agent_id = agent();
  auto [repo, project_id] = project("repo");
  auto first = post("/api/executions", execution_body(agent_id, project_id));
  ASSERT_EQ(first.status, 201) << first.body;
  const fs::path wt = client_->get("/api/sessions/" + first.json()["session_id"].get<std::string>() + "/worktree")
                          .json()["path"]
                          .get<std::string>();
  const fs::path head = repo / ".git" / "worktrees" / wt.filename() / "HEAD";
  ASSERT_TRUE(fs::is_regular_file(head)) << "the registration is not where git puts it";
  fs::remove(head);
  ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0);
  fs::remove_all(root_ / "markers");
  fs::create_directories(root_ / "markers");

  // More creations than the pool that database work uses has threads here.
  constexpr std::size_t kCreations = 20;
  std::vector<std::optional<lwtest::HttpResponse>> answered(kCreations);
  std::vector<std::jthread> creations;  // joined however the test ends
  const std::string body = execution_body(agent_id, project_id).dump();
  for (auto& answer : answered) {
    creations.emplace_back([&answer, &body, port = port_] {
      try {
        lwtest::HttpClient own("127.0.0.1", port);
        answer = own.post_json("/api/executions", body);
      } catch (const std::exception&) {
        answer.reset();  // no answer within the client's limit
      }
    });
  }
  const auto marks = [&] {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root_ / "markers"), fs::directory_iterator()));
  };
  EXPECT_TRUE(eventually([&] { return marks() == kCreations; }, kWaitLimit))
      << "only " << marks() << " creations reached git: the others wait for a thread";

  const auto projects = client_->get("/api/projects");
  EXPECT_EQ(projects.status, 200);
  EXPECT_EQ(client_->get("/api/ready").status, 200);
  EXPECT_EQ(client_->get("/api/executions").status, 200);
  EXPECT_EQ(post("/api/projects", {{"name", "other"}, {"path", (root_ / "tmp").string()}}).status, 201);

  auto exit = stop();
  ASSERT_TRUE(exit) << "the server did not stop";
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
  creations.clear();
  for (const auto& answer : answered) {
    ASSERT_TRUE(answer) << "a creation was never answered";
    EXPECT_EQ(answer->status, 500) << answer->body;
    EXPECT_NE(answer->body.find("the server is shutting down"), std::string::npos) << answer->body;
  }
}

// GIT_* variables of the server's own environment reach no git run: the
// branch of an execution is made in the project's repository, not in the one
// that GIT_DIR names.
TEST_P(GitRuns, GitVariablesOfTheServersEnvironmentAreNotPassedOn) {
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  sh(fmt::format("cd {} && git init -q -b main && echo x > x && git add x && "
                 "git -c user.name=A -c user.email=a@e commit -q -m other",
                 other.string()));
  ASSERT_NO_FATAL_FAILURE(start({{"GIT_DIR", (other / ".git").string()}}));
  const std::string agent_id = agent();
  auto [repo, project_id] = project("repo");
  auto r = post("/api/executions", execution_body(agent_id, project_id, "env"));

  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_NE(sh(fmt::format("git -C {} branch --list weftmark/env", repo.string())), "");
  EXPECT_EQ(sh(fmt::format("git -C {} branch --list weftmark/env", other.string())), "");
  const std::string session = r.json()["session_id"];
  auto diff = client_->get("/api/sessions/" + session + "/worktree/diff");
  EXPECT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(client_->get("/api/sessions/" + session + "/worktree").json()["branch"], "weftmark/env");
}

// A new file that the server cannot read is listed with the reason and left
// out of the patch; the rest of the diff is answered. Root reads any file, so
// a server started as root runs without the capabilities that let it.
TEST_P(GitRuns, AnUnreadableNewFileIsListedAndTheRestIsAnswered) {
  std::vector<std::string> prefix;
  if (::geteuid() == 0) prefix = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
  if (!prefix.empty() && !fs::exists(prefix.front())) GTEST_SKIP() << "setpriv is missing";
  ASSERT_NO_FATAL_FAILURE(start({}, prefix));
  const auto [session, wt] = session_on_branch("locked");
  ASSERT_FALSE(HasFailure());
  write_file(wt / "ok.txt", "readable\n");
  write_file(wt / "locked.txt", "secret\n");
  fs::permissions(wt / "locked.txt", fs::perms::none);

  auto r = client_->get("/api/sessions/" + session + "/worktree/diff");

  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["files"], json::parse(R"([
      {"path":"ok.txt","status":"A","insertions":1,"deletions":0},
      {"path":"locked.txt","status":"A","insertions":0,"deletions":0,
       "note":"not readable by the server; left out of the diff"}])"));
  const std::string patch = r.json()["patch"];
  EXPECT_NE(patch.find("+readable"), std::string::npos);
  EXPECT_EQ(patch.find("locked.txt"), std::string::npos);
}

// A session writes an index into its git directory that names files outside
// its worktree: by a relative path, an absolute one, through the checkout's
// .git entry and through a link to a directory outside. The diff and the stat
// show none of them and answer the rest.
TEST_P(GitRuns, ADiffReadsNoPathOutsideTheWorktreeWhateverItsIndexNames) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto [session, wt] = session_on_branch("hostile");
  ASSERT_FALSE(HasFailure());
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "TOPSECRET relative\n");
  write_file(outside / "other-secret.txt", "TOPSECRET absolute\n");
  write_file(outside / "linked-secret.txt", "TOPSECRET linked\n");
  fs::create_directory_symlink(outside, wt / "link");
  write_file(wt / "a.txt", "two\n");
  write_file(wt / "ok.txt", "fine\n");

  constexpr std::uint32_t kFile = 0100644;
  const std::string empty_blob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  std::vector<lwtest::IndexEntry> entries = lwtest::index_entries(wt);
  const std::string relative = (outside / "secret.txt").lexically_relative(wt).string();
  ASSERT_TRUE(relative.starts_with("../")) << relative;
  for (const std::string& name : {relative, (outside / "other-secret.txt").string(),
                                  std::string("link/linked-secret.txt"), std::string(".git")}) {
    entries.push_back({kFile, empty_blob, name});
  }
  const fs::path git_dir = git_dir_of(wt);
  lwtest::write_index(git_dir / "index", entries);
  ASSERT_NE(sh(fmt::format("git -C {} ls-files", wt.string())).find("../"), std::string::npos)
      << "the case is not armed: git does not read the index";

  for (const char* query : {"", "?stat=true"}) {
    SCOPED_TRACE(query);
    auto r = client_->get("/api/sessions/" + session + "/worktree/diff" + query);

    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos) << r.body;
    const json d = r.json();
    std::vector<std::string> paths;
    for (const json& f : d["files"]) paths.push_back(f["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "link", "ok.txt"})) << r.body;
    EXPECT_EQ(d["files"][0]["status"], "M");
    if (d.contains("patch")) {
      const std::string patch = d["patch"];
      EXPECT_NE(patch.find("+two"), std::string::npos);
      EXPECT_NE(patch.find("+fine"), std::string::npos);
      EXPECT_EQ(patch.find("secret.txt\n"), std::string::npos) << patch;
    }
  }
}

// Commit messages of 25 MB each (small on disk) cost the server no memory
// to speak of, however many diffs read them at once: each subject is cut, with
// a sign, and every diff answers. (Bigger ones only make git slower: reading
// them may pass git's time limit on a busy machine.)
TEST_P(GitRuns, HugeCommitMessagesAreCutAndCostTheServerLittleMemory) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto [session, wt] = session_on_branch("huge");
  ASSERT_FALSE(HasFailure());
  const fs::path message = root_ / "message";
  sh(fmt::format("head -c 25000000 /dev/zero | tr '\\0' x > {}", message.string()));
  const std::string long_author(100'000, 'n');  // as long as one variable may be
  for (int n = 0; n < 4; ++n) {
    sh(fmt::format("GIT_AUTHOR_NAME={} git -C {} -c user.name=Ada -c user.email=a@e commit -q --allow-empty "
                   "--cleanup=verbatim -F {}",
                   n == 3 ? long_author : std::string("Ada"), wt.string(), message.string()));
  }
  const std::string cut = std::string(1000, 'x') + "\u2026";

  const std::uint64_t before = peak_memory(server_->pid());
  const auto answers = get_at_once("/api/sessions/" + session + "/worktree/diff?stat=true", 4);

  // Git may pass its time limit on a busy machine, reading 400 MB at once:
  // the commit list is then left out, and the diff still answers.
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 300);
    for (const json& c : answer->json().value("commits", json::array())) EXPECT_EQ(c["message"], cut);
  }

  for (const char* query : {"?stat=true", ""}) {
    auto alone = client_->get("/api/sessions/" + session + "/worktree/diff" + query);
    ASSERT_EQ(alone.status, 200) << alone.body.substr(0, 300);
    const json commits = alone.json()["commits"];
    ASSERT_EQ(commits.size(), 4u) << query;
    for (const json& c : commits) EXPECT_EQ(c["message"], cut);
    EXPECT_EQ(commits[0]["author"], std::string(1000, 'n') + "\u2026");
    EXPECT_EQ(commits[1]["author"], "Ada");
  }
  const std::uint64_t after = peak_memory(server_->pid());
  EXPECT_LT(after - before, 256u << 20) << "peak memory before " << before << " after " << after;
  std::cout << "server peak memory: " << before / 1024 << " kB before, " << after / 1024 << " kB after\n";
}

// A killed server leaves the private directory of a view it had open; the
// next start removes it, but never another user's entry, a link, or the
// directory of a view that another running server still uses.
TEST_P(GitRuns, PrivateDirectoriesOfAKilledServerGoAtTheNextStart) {
  const fs::path tmp = root_ / "tmp";
  const fs::path kept = root_ / "kept";
  fs::create_directories(kept);
  write_file(kept / "file", "stays\n");
  fs::create_directory_symlink(kept, tmp / "loomwright-git-link");
  fs::create_directories(tmp / "loomwright-git-foreign");
  write_file(tmp / "loomwright-git-foreign" / "config", "");
  ASSERT_EQ(::chown((tmp / "loomwright-git-foreign").c_str(), 65534, 65534), 0);
  fs::create_directories(tmp / "unrelated");

  const fs::path repo = root_ / "work";
  fs::create_directories(repo);
  sh(fmt::format("cd {} && git init -q -b main && echo one > a.txt && git add a.txt && "
                 "git -c user.name=A -c user.email=a@e commit -q -m base && echo new > new.txt",
                 repo.string()));

  // A diff in progress, waiting in git, while `server_` serves.
  std::string session;
  auto diff_in_progress = [&](std::optional<int>& answered) {
    return std::thread([&, port = port_] {
      try {
        lwtest::HttpClient own("127.0.0.1", port);
        answered = own.get("/api/sessions/" + session + "/worktree/diff").status;
      } catch (const std::exception&) {
        answered = 0;
      }
    });
  };

  ASSERT_NO_FATAL_FAILURE(start_with_waiting_git("ls-files"));
  const std::string agent_id = agent();
  json body = execution_body(agent_id);
  body["cwd"] = repo.string();
  auto created = post("/api/executions", body);
  ASSERT_EQ(created.status, 201) << created.body;
  session = created.json()["session_id"];

  std::optional<int> first;
  std::thread killed_diff = diff_in_progress(first);
  const auto [git, sleeper] = waiting_git();
  // Views of a server of an earlier version, which took no lock: an old one
  // is a leftover, a fresh one may still be in use.
  for (const char* name : {"loomwright-git-earlier-old", "loomwright-git-earlier-new"}) {
    fs::create_directories(tmp / name);
    write_file(tmp / name / "config", "");
  }
  fs::last_write_time(tmp / "loomwright-git-earlier-old", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::vector<std::string> left = private_dirs(tmp);
  ASSERT_EQ(left.size(), 5u);  // the view's, the earlier ones, the link and the foreign one
  ASSERT_TRUE(stop(SIGKILL));
  killed_diff.join();
  EXPECT_TRUE(eventually([&] { return ended(git) && ended(sleeper); }, kWaitLimit));
  EXPECT_EQ(private_dirs(tmp), left) << "the view's directory stays after a kill";

  // The next server clears it, and nothing else.
  ASSERT_NO_FATAL_FAILURE(start_with_waiting_git("ls-files"));
  const std::vector<std::string> kept_names = {"loomwright-git-earlier-new", "loomwright-git-foreign",
                                               "loomwright-git-link"};
  EXPECT_EQ(private_dirs(tmp), kept_names);
  EXPECT_EQ(read_file(kept / "file"), "stays\n");
  EXPECT_TRUE(fs::exists(tmp / "loomwright-git-foreign" / "config"));
  EXPECT_TRUE(fs::exists(tmp / "unrelated"));

  // While this server has a view open, a second server starts beside it.
  std::optional<int> second;
  std::thread live_diff = diff_in_progress(second);
  (void)waiting_git();
  const std::vector<std::string> live = private_dirs(tmp);
  ASSERT_EQ(live.size(), 4u);
  lwtest::ProcessOptions options = lwtest::real_server_options(url(), root_, 0);
  options.env["TMPDIR"] = tmp.string();
  lwtest::Process beside = lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options));
  ASSERT_TRUE(lwtest::wait_until_ready(beside)) << beside.stdout_text();
  EXPECT_EQ(private_dirs(tmp), live) << "a live server's view stays";
  beside.signal(SIGTERM);
  EXPECT_TRUE(beside.wait());

  ASSERT_TRUE(stop());
  live_diff.join();
  EXPECT_EQ(second, 500);
  EXPECT_EQ(private_dirs(tmp), kept_names);
}

LW_INSTANTIATE_BACKENDS(GitRuns);

}  // namespace
