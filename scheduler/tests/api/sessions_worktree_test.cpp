#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/sessions.hpp"
#include "db/run_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "kit/temp_dir.hpp"
#include "services/rows.hpp"
#include "services/worktree.hpp"

namespace {

using namespace lwtest::run;
using nlohmann::json;
using scheduler::db::Conn;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SessionWorktree : public lwtest::AppTest {
 protected:
  void SetUp() override {
    lwtest::AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
    write_file(repo_ / "a.txt", "1\n2\n3\n");
    git({"add", "a.txt"});
    base_ = commit("base");
    with_conn([](Conn& c) {
      insert_agent(c);
      insert_execution(c, "e1", "working");
    });
  }

  std::string git(std::initializer_list<std::string_view> args, const fs::path& dir = {}) {
    auto out = scheduler::worktree::run_git((dir.empty() ? repo_ : dir).string(), args);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? out->stdout_text : std::string();
  }
  std::string commit(std::string_view message) {
    git({"-c", "user.name=Ada", "-c", "user.email=ada@example.com", "commit", "-q", "-m", message});
    return std::string(git({"rev-parse", "HEAD"}).substr(0, 40));
  }

  // A session `id` whose worktree or working directory is `dir`.
  void session(std::string_view id, std::string_view status, std::optional<std::string> worktree,
               std::optional<std::string> cwd = {}, std::optional<std::string> base = {}) {
    with_conn([&](Conn& c) {
      insert_session(c, {.id = std::string(id), .execution_id = "e1", .status = std::string(status)});
      exec(c, "UPDATE sessions SET worktree_path = ?, cwd = ?, base_commit_sha = ? WHERE id = ?",
           {worktree, cwd, base, id});
    });
  }

  lwtest::TempDir tmp_;
  fs::path repo_;
  std::string base_;
};

TEST_P(SessionWorktree, DiffListsFilesCommitsAndThePatch) {
  write_file(repo_ / "c.txt", "x\n");
  git({"add", "c.txt"});
  const std::string added = commit("add c");
  write_file(repo_ / "a.txt", "1\nTWO\n3\n4\n");
  write_file(repo_ / "bin.dat", std::string("\0\1\2binary\0", 10));
  git({"add", "bin.dat"});
  session("s", "working", repo_.string(), std::nullopt, base_);

  auto r = client().get("/api/sessions/s/worktree/diff");

  ASSERT_EQ(r.status, 200) << r.body;
  const json d = r.json();
  const json files = json::parse(R"([
      {"path":"a.txt","status":"M","insertions":2,"deletions":1},
      {"path":"bin.dat","status":"A","insertions":0,"deletions":0},
      {"path":"c.txt","status":"A","insertions":1,"deletions":0}])");
  EXPECT_EQ(d["files"], files);
  EXPECT_EQ(d["summary"], json({{"files_changed", 3}, {"insertions", 3}, {"deletions", 1}}));
  EXPECT_NE(d["patch"].get<std::string>().find("+TWO"), std::string::npos);
  ASSERT_EQ(d["commits"].size(), 1u);
  EXPECT_EQ(d["commits"][0]["sha"], added);
  EXPECT_EQ(d["commits"][0]["message"], "add c");
  EXPECT_EQ(d["commits"][0]["author"], "Ada");
  EXPECT_LT(r.body.find("\"summary\""), r.body.find("\"patch\""));
  EXPECT_LT(r.body.find("\"patch\""), r.body.find("\"commits\""));

  auto stat = client().get("/api/sessions/s/worktree/diff?stat=true");
  ASSERT_EQ(stat.status, 200);
  EXPECT_FALSE(stat.json().contains("patch"));
  EXPECT_FALSE(stat.json().contains("truncated"));
  EXPECT_EQ(stat.json()["files"], files);

  // Against a base of the caller's choice the commits still start at the session's base.
  auto head = client().get("/api/sessions/s/worktree/diff?base=HEAD");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.json()["summary"]["files_changed"], 2);
  EXPECT_EQ(head.json()["commits"].size(), 1u);
}

TEST_P(SessionWorktree, DiffRefusals) {
  lwtest::TempDir plain;
  session("bare", "working", std::nullopt);
  session("gone", "working", (tmp_.path() / "missing").string());
  session("plain", "working", std::nullopt, plain.path().string());
  session("s", "working", repo_.string());
  struct Case {
    const char* target;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"/api/sessions/nope/worktree/diff", 404, "session not found: nope"},
      {"/api/sessions/bare/worktree/diff", 404, "session has no worktree or working directory"},
      {"/api/sessions/gone/worktree/diff", 404, "worktree directory no longer exists"},
      {"/api/sessions/plain/worktree/diff", 400, "not a git repository"},
      {"/api/sessions/s/worktree/diff?base=nope", 400, "git diff failed for base ref 'nope'"},
      {"/api/sessions/s/worktree/diff?base=--output=/tmp/owned", 400, "invalid base ref"},
  };
  for (const Case& k : cases) {
    auto r = client().get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.json(), json({{"error", k.error}})) << k.target;
  }
  EXPECT_FALSE(fs::exists("/tmp/owned"));

  // No base anywhere: the working copy against HEAD, no commits.
  auto clean = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(clean.status, 200);
  EXPECT_EQ(clean.body, R"({"files":[],"summary":{"files_changed":0,"insertions":0,"deletions":0},"patch":""})");
}

TEST_P(SessionWorktree, PatchOfExactlyTheLimitIsAnsweredOneByteMoreIsNot) {
  session("s", "working", repo_.string());
  // Learn the patch's size for one changed line, then size the line so the
  // patch is exactly 1 MiB.
  write_file(repo_ / "a.txt", std::string(100, 'x') + "\n");
  auto probe = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(probe.status, 200);
  const std::size_t overhead = probe.json()["patch"].get<std::string>().size() - 100;
  constexpr std::size_t kLimit = 1'048'576;

  write_file(repo_ / "a.txt", std::string(kLimit - overhead, 'x') + "\n");
  auto exact = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(exact.status, 200);
  EXPECT_EQ(exact.json()["patch"].get<std::string>().size(), kLimit);

  write_file(repo_ / "a.txt", std::string(kLimit - overhead + 1, 'x') + "\n");
  auto over = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(over.status, 413);
  const json d = over.json();
  EXPECT_FALSE(d.contains("patch"));
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["summary"]["files_changed"], 1);
  EXPECT_LT(over.body.find("\"summary\""), over.body.find("\"truncated\""));
}

TEST_P(SessionWorktree, AnEndlessPatchIsCutAtTheLimit) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "the stand-in hands other commands to /usr/bin/git";
  // A git whose patch never ends: without the cut the request would read until
  // the time-out (and hold everything read so far).
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  write_file(bin / "git",
             "#!/bin/sh\n"
             "for a in \"$@\"; do case \"$a\" in --numstat|--name-status) exec /usr/bin/git \"$@\";; esac; done\n"
             "for a in \"$@\"; do [ \"$a\" = diff ] && exec yes 0123456789abcdef; done\n"
             "exec /usr/bin/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  write_file(repo_ / "a.txt", "changed\n");
  session("s", "working", repo_.string());

  auto r = client().get("/api/sessions/s/worktree/diff");

  ASSERT_EQ(r.status, 413) << r.body.substr(0, 200);
  EXPECT_EQ(r.json()["truncated"], true);
  EXPECT_EQ(r.json()["summary"]["files_changed"], 1);
}

TEST_P(SessionWorktree, ReadsAWorktreeAsItStands) {
  lwtest::TempDir plain;
  write_file(tmp_.path() / "file", "");
  session("none", "working", std::nullopt);
  session("gone", "working", (tmp_.path() / "missing").string());
  session("file", "working", (tmp_.path() / "file").string());
  session("plain", "working", plain.path().string());
  session("repo", "working", repo_.string());
  struct Case {
    const char* id;
    int status;
    json body;
  };
  const Case cases[] = {
      {"none", 404, {{"error", "session has no worktree"}}},
      {"gone", 200,
       {{"path", (tmp_.path() / "missing").string()}, {"branch", nullptr}, {"head_sha", nullptr}, {"exists", false}}},
      {"file", 200,
       {{"path", (tmp_.path() / "file").string()}, {"branch", nullptr}, {"head_sha", nullptr}, {"exists", false}}},
      {"plain", 200, {{"path", plain.path().string()}, {"branch", nullptr}, {"head_sha", nullptr}, {"exists", true}}},
      {"repo", 200, {{"path", repo_.string()}, {"branch", "main"}, {"head_sha", base_}, {"exists", true}}},
  };
  for (const Case& k : cases) {
    auto r = client().get(std::string("/api/sessions/") + k.id + "/worktree");
    EXPECT_EQ(r.status, k.status) << k.id;
    EXPECT_EQ(r.json(), k.body) << k.id;
  }
  git({"checkout", "-q", "--detach"});
  auto detached = client().get("/api/sessions/repo/worktree");
  EXPECT_TRUE(detached.json()["branch"].is_null());
  EXPECT_EQ(detached.json()["head_sha"], base_);
}

TEST_P(SessionWorktree, RemovesTheWorktreeOfAnEndedSessionOnlyUnderTheProjectsDirectory) {
  const fs::path projects = tmp_.path() / "projects";
  const fs::path wt = projects / "p1" / "executions" / "e1" / "sessions" / "done";
  fs::create_directories(wt.parent_path());
  ScopedEnv projects_dir("LOOMWRIGHT_PROJECTS_DIR", projects.string());
  git({"worktree", "add", "-q", "-b", "weftmark/done", wt.string()});
  with_conn([&](Conn& c) {
    exec(c, "INSERT INTO projects (id, name, path, settings) VALUES ('p1', 'p', ?, '{}')", {repo_.string()});
    exec(c, "UPDATE executions SET project_id = 'p1' WHERE id = 'e1'");
  });
  session("live", "working", wt.string());
  session("done", "completed", wt.string());
  session("outside", "failed", repo_.string());  // names the project's own checkout

  auto busy = client().request("DELETE", "/api/sessions/live/worktree");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["error"], "worktree cleanup only allowed on terminal sessions (completed/failed/canceled)");
  EXPECT_TRUE(fs::exists(wt));

  auto r = client().request("DELETE", "/api/sessions/done/worktree");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"deleted", true}, {"path", wt.string()}}));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(git({"worktree", "list"}).find(wt.string()), std::string::npos) << "pruned from the repository";
  EXPECT_FALSE(git({"branch", "--list", "weftmark/done"}).empty()) << "the branch stays";
  auto again = client().request("DELETE", "/api/sessions/done/worktree");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "session has no worktree");

  auto refused = client().request("DELETE", "/api/sessions/outside/worktree");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["error"], "failed to remove worktree directory: " + repo_.string());
  EXPECT_TRUE(fs::exists(repo_ / "a.txt"));
}

LW_INSTANTIATE_BACKENDS(SessionWorktree);

}  // namespace
