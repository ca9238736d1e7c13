/*
 * Tests the worktree routes of the sessions API against real git repositories: a session
 * checkout's diff against a base commit, the report of its path, branch and head, and the removal
 * of an ended session's worktree. SessionWorktree makes a temporary repository on branch main with
 * one commit, plus an agent and a working execution. Sessions are then attached by writing
 * worktree_path, cwd and base_commit_sha straight into their rows. Besides the answers and the 1
 * MiB patch limit, the tests check that the server's git calls never run programs named by the
 * repository's configuration, attributes or hooks, never read files outside the checkout, and
 * never change its index. Each such case also runs plain git to prove that it is armed.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/sessions.hpp"
#include "db/run_fixtures.hpp"
#include "kit/git_index.hpp"
#include "kit/app_fixture.hpp"
#include "kit/shell.hpp"
#include "kit/temp_dir.hpp"
#include "services/rows.hpp"
#include "services/worktree.hpp"

namespace {

using namespace lwtest::run;
using nlohmann::json;
using scheduler::db::Conn;
namespace fs = std::filesystem;

// Writes the bytes as given, so content with NUL bytes or without a final newline reaches the disk
// unchanged.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

using lwtest::sh;

// Reads a whole file as raw bytes; used to compare the index before and after a request.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error_code overload turns a missing directory into an empty list instead of an exception.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Records whether the variable was set at all, so the destructor can tell an unset variable from
  // an empty one.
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
  // Copying is deleted so that only one object restores the variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Held as a pointer, so the name must outlive the object; callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class SessionWorktree : public lwtest::AppTest {
 protected:
  void SetUp() override {
    lwtest::AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test gets its own repository under its own temporary directory.
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
    write_file(repo_ / "a.txt", "1\n2\n3\n");
    git({"add", "a.txt"});
    // base_ holds the sha of the commit with a.txt as "1\n2\n3\n", which later line counts are
    // measured against.
    base_ = commit("base");
    with_conn([](Conn& c) {
      insert_agent(c);
      insert_execution(c, "e1", "working");
    });
  }

  // Runs git through the server's own run_git, in repo_ unless another directory is given; a
  // failure is recorded as a non-fatal test failure and yields an empty string.
  std::string git(std::initializer_list<std::string_view> args, const fs::path& dir = {}) {
    auto out = scheduler::worktree::run_git((dir.empty() ? repo_ : dir).string(), args);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? out->stdout_text : std::string();
  }
  std::string commit(std::string_view message) {
    // The author identity is passed with -c, so commits work without any global git configuration.
    git({"-c", "user.name=Ada", "-c", "user.email=ada@example.com", "commit", "-q", "-m", message});
    // rev-parse prints the sha followed by a newline; the first 40 characters are the sha alone.
    return std::string(git({"rev-parse", "HEAD"}).substr(0, 40));
  }

  // A session `id` whose worktree or working directory is `dir`.
  void session(std::string_view id, std::string_view status, std::optional<std::string> worktree,
               std::optional<std::string> cwd = {}, std::optional<std::string> base = {}) {
    // Empty optionals are written as NULL, so a session can have a worktree, only a working
    // directory, or neither.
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
  // c.txt is committed after the base, so it shows up both as one of the session's commits and as
  // an added file.
  write_file(repo_ / "c.txt", "x\n");
  git({"add", "c.txt"});
  const std::string added = commit("add c");
  // a.txt goes from 1,2,3 to 1,TWO,3,4, left uncommitted: "2" is replaced and "4" is added, giving
  // 2 insertions and 1 deletion.
  write_file(repo_ / "a.txt", "1\nTWO\n3\n4\n");
  // The length is passed explicitly because the literal holds NUL bytes; the file is staged but
  // not committed, and as a binary file it counts 0 insertions and 0 deletions.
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
  // Totals: 3 files, insertions 2 + 0 + 1 = 3, deletions 1.
  EXPECT_EQ(d["summary"], json({{"files_changed", 3}, {"insertions", 3}, {"deletions", 1}}));
  EXPECT_NE(d["patch"].get<std::string>().find("+TWO"), std::string::npos);
  ASSERT_EQ(d["commits"].size(), 1u);
  EXPECT_EQ(d["commits"][0]["sha"], added);
  EXPECT_EQ(d["commits"][0]["message"], "add c");
  EXPECT_EQ(d["commits"][0]["author"], "Ada");
  // The raw body keeps its keys in the order summary, patch, commits.
  EXPECT_LT(r.body.find("\"summary\""), r.body.find("\"patch\""));
  EXPECT_LT(r.body.find("\"patch\""), r.body.find("\"commits\""));

  // stat=true leaves out the patch, and the truncated flag with it.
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
  // One session for each refusal: no directory at all, a worktree that is gone, a working
  // directory that is not a repository, and a valid repository for the bad base refs.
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
  // A base that begins with dashes is refused as a ref rather than handed on as an option, so no
  // file appears at the path it names.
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
  // The probe's patch is the 100-character line plus a fixed overhead of headers and removed
  // lines; the overhead is measured here rather than assumed.
  auto probe = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(probe.status, 200);
  // For example, a 160-byte probe patch gives an overhead of 60; a line of 1,048,516 characters
  // then yields a patch of exactly 1,048,576 bytes.
  const std::size_t overhead = probe.json()["patch"].get<std::string>().size() - 100;
  constexpr std::size_t kLimit = 1'048'576;

  write_file(repo_ / "a.txt", std::string(kLimit - overhead, 'x') + "\n");
  auto exact = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(exact.status, 200);
  EXPECT_EQ(exact.json()["patch"].get<std::string>().size(), kLimit);

  write_file(repo_ / "a.txt", std::string(kLimit - overhead + 1, 'x') + "\n");
  auto over = client().get("/api/sessions/s/worktree/diff");
  // One byte over the limit answers 413 with no patch and truncated set, and the summary still
  // comes before the flag.
  ASSERT_EQ(over.status, 413);
  const json d = over.json();
  EXPECT_FALSE(d.contains("patch"));
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["summary"]["files_changed"], 1);
  EXPECT_LT(over.body.find("\"summary\""), over.body.find("\"truncated\""));
}

TEST_P(SessionWorktree, AnEndlessPatchIsCutAtTheLimit) {
  // The script below execs /usr/bin/git by its absolute path, so the test cannot run without that
  // file.
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "the stand-in hands other commands to /usr/bin/git";
  // A git whose patch never ends: without the cut the request would read until
  // the time-out (and hold everything read so far).
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  // The script passes numstat and name-status calls to the real git, answers any other diff call
  // with output that never ends, and hands every other command to the real git.
  write_file(bin / "git",
             "#!/bin/sh\n"
             "for a in \"$@\"; do case \"$a\" in --numstat|--name-status) exec /usr/bin/git \"$@\";; esac; done\n"
             "for a in \"$@\"; do [ \"$a\" = diff ] && exec yes 0123456789abcdef; done\n"
             "exec /usr/bin/git \"$@\"\n");
  // owner_all makes the script executable.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // Prepending bin puts the script ahead of the real git for any lookup through PATH; the old
  // value comes back when the test ends.
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  write_file(repo_ / "a.txt", "changed\n");
  session("s", "working", repo_.string());

  auto r = client().get("/api/sessions/s/worktree/diff");

  // The file list comes from the real git, so the summary still counts one file even though the
  // patch is cut off.
  ASSERT_EQ(r.status, 413) << r.body.substr(0, 200);
  EXPECT_EQ(r.json()["truncated"], true);
  EXPECT_EQ(r.json()["summary"]["files_changed"], 1);
}

TEST_P(SessionWorktree, ReadsAWorktreeAsItStands) {
  lwtest::TempDir plain;
  // An empty regular file, so that one recorded worktree path exists but is not a directory.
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
  // The worktree route reads only worktree_path. A path that is missing or is a file reports
  // exists false, a plain directory reports exists true, and only a repository gets a branch and a
  // head.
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
  // A detached head has no branch, but head_sha still names the commit.
  git({"checkout", "-q", "--detach"});
  auto detached = client().get("/api/sessions/repo/worktree");
  EXPECT_TRUE(detached.json()["branch"].is_null());
  EXPECT_EQ(detached.json()["head_sha"], base_);
}

TEST_P(SessionWorktree, RemovesTheWorktreeOfAnEndedSessionOnlyUnderTheProjectsDirectory) {
  // The projects directory comes from the environment variable set below; only worktrees below it
  // may be removed.
  const fs::path projects = tmp_.path() / "projects";
  const fs::path wt = projects / "p1" / "executions" / "e1" / "sessions" / "done";
  // Only the parent is created; git worktree add makes the leaf directory itself, on a new branch.
  fs::create_directories(wt.parent_path());
  ScopedEnv projects_dir("LOOMWRIGHT_PROJECTS_DIR", projects.string());
  git({"worktree", "add", "-q", "-b", "weftmark/done", wt.string()});
  with_conn([&](Conn& c) {
    exec(c, "INSERT INTO projects (id, name, path, settings) VALUES ('p1', 'p', ?, '{}')", {repo_.string()});
    exec(c, "UPDATE executions SET project_id = 'p1' WHERE id = 'e1'");
  });
  session("live", "working", wt.string());
  session("done", "completed", wt.string());
  // outside is an ended session whose recorded worktree is the project's own checkout, which lies
  // outside the projects directory.
  session("outside", "failed", repo_.string());  // names the project's own checkout

  // A working session's worktree is refused with 409 and stays on disk.
  auto busy = client().request("DELETE", "/api/sessions/live/worktree");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["error"], "worktree cleanup only allowed on terminal sessions (completed/failed/canceled)");
  EXPECT_TRUE(fs::exists(wt));

  auto r = client().request("DELETE", "/api/sessions/done/worktree");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"deleted", true}, {"path", wt.string()}}));
  EXPECT_FALSE(fs::exists(wt));
  // The removal also prunes git's record of the worktree, but keeps its branch.
  EXPECT_EQ(git({"worktree", "list"}).find(wt.string()), std::string::npos) << "pruned from the repository";
  EXPECT_FALSE(git({"branch", "--list", "weftmark/done"}).empty()) << "the branch stays";
  // The first removal cleared the session's worktree path, so a second removal finds none.
  auto again = client().request("DELETE", "/api/sessions/done/worktree");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "session has no worktree");

  // The path outside the projects directory is refused with 500, and the checkout keeps its files.
  auto refused = client().request("DELETE", "/api/sessions/outside/worktree");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["error"], "failed to remove worktree directory: " + repo_.string());
  EXPECT_TRUE(fs::exists(repo_ / "a.txt"));
}

// A repository can name programs in many places of its configuration; an agent
// in a worktree can write any of them. None may run in the server: not when
// the worktree is made, nor for its diff, its reading or its removal.
TEST_P(SessionWorktree, NoProgramThatTheRepositoryNamesRuns) {
  const fs::path projects = tmp_.path() / "projects";
  // Every program the repository names leaves a file here, so an empty directory after the
  // server's calls shows that none of them ran.
  const fs::path markers = tmp_.path() / "markers";
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(projects);
  fs::create_directories(markers);
  fs::create_directories(bin);
  ScopedEnv projects_dir("LOOMWRIGHT_PROJECTS_DIR", projects.string());

  // A program that leaves a marker named after itself, passes its input
  // through (a working filter) and, for a signature check, says it is good.
  auto program = [&](const std::string& name) {
    const fs::path path = bin / name;
    write_file(path, fmt::format("#!/bin/sh\ntouch {}/{}\n"
                                 "case \"$*\" in *--verify*) echo '[GNUPG:] GOODSIG 1 x' >&2; exit 0;; esac\n"
                                 "cat\n",
                                 markers.string(), name));
    // owner_all makes each script executable.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  // Writes three hook scripts into a directory of their own; each leaves a marker named after the
  // directory and the hook.
  auto hooks = [&](const std::string& name) {
    const fs::path dir = tmp_.path() / name;
    fs::create_directories(dir);
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
      write_file(dir / hook, fmt::format("#!/bin/sh\ntouch {}/{}-{}\n", markers.string(), name, hook));
      fs::permissions(dir / hook, fs::perms::owner_all);
    }
    return dir.string();
  };
  // A commit signed by a stand-in for gpg, so that showing signatures calls it.
  const fs::path signer = bin / "signer";
  // The signer discards what git feeds it and prints a status line and a fixed signature block,
  // which is enough for git commit -S to succeed. It is named only on that command line, never in
  // the repository's configuration.
  write_file(signer, "#!/bin/sh\ncat >/dev/null\necho '[GNUPG:] SIG_CREATED D 1 8 00 0 X' >&2\n"
                     "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP SIGNATURE-----\\n'\n");
  fs::permissions(signer, fs::perms::owner_all);

  struct Case {
    std::string name;
    std::string attributes;                                  // .gitattributes of the commit
    std::vector<std::pair<std::string, std::string>> config;  // written to .git/config
    std::string arm;  // plain git in the repository that does run the program (proves the set-up)
  };
  // A filter defined in a separate file, reached only through include.path in the repository's
  // configuration.
  const std::string include_file = (tmp_.path() / "included.cfg").string();
  write_file(include_file, fmt::format("[filter \"inc\"]\n\tsmudge = {}\n\tclean = {}\n", program("included-smudge"),
                                       program("included-clean")));
  // Appending to a.txt and then running git diff exercises clean filters, diff drivers, text
  // conversion and external diff; the checkout then restores the file.
  const std::string touch_a = "echo more >> a.txt && git diff >/dev/null; git checkout -q -- a.txt";
  // Each case sets one place in the attributes or configuration that names a program, together
  // with the plain git command that runs it.
  const Case cases[] = {
      {"smudge filter", "*.txt filter=evil\n", {{"filter.evil.smudge", program("smudge")}},
       "rm a.txt && git checkout -q -- a.txt"},
      {"clean filter", "*.txt filter=evil\n", {{"filter.evil.clean", program("clean")}}, touch_a},
      {"process filter", "*.txt filter=evil\n", {{"filter.evil.process", program("process")}},
       "rm a.txt && git checkout -q -- a.txt || true"},
      {"filter from an included file", "*.txt filter=inc\n", {{"include.path", include_file}}, touch_a},
      {"diff driver", "*.txt diff=evil\n", {{"diff.evil.command", program("diff-driver")}}, touch_a},
      {"text conversion", "*.txt diff=evil\n", {{"diff.evil.textconv", program("textconv")}}, touch_a},
      {"external diff", "", {{"diff.external", program("external-diff")}}, touch_a},
      {"file system monitor", "", {{"core.fsmonitor", program("fsmonitor")}}, "git status >/dev/null"},
      {"hooks path", "", {{"core.hooksPath", hooks("hooks")}}, "git checkout -q -b armed"},
      {"signature program", "", {{"gpg.program", program("gpg")}, {"log.showSignature", "true"}},
       "git log -1 >/dev/null"},
  };

  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++n;
    // Each case gets a fresh repository: repo1, repo2 and so on.
    const fs::path repo = tmp_.path() / fmt::format("repo{}", n);
    fs::create_directories(repo);
    sh(fmt::format("cd {} && git init -q -b main && git config user.name Ada && git config user.email a@e",
                   repo.string()));
    write_file(repo / "README", "root\n");
    sh(fmt::format("cd {} && git add -A && git commit -q -m root", repo.string()));
    // root is the first commit; stored as the session's base, it puts the signed "base" commit
    // inside the range whose commits are listed.
    const std::string root = sh(fmt::format("git -C {} rev-parse HEAD", repo.string())).substr(0, 40);
    write_file(repo / "a.txt", "one\n");
    write_file(repo / ".gitattributes", k.attributes);
    // The attributes are committed before the configuration names any program, so the set-up's own
    // commits leave no marker.
    sh(fmt::format("cd {} && git add -A && git -c gpg.program={} commit -q -S -m base", repo.string(),
                   signer.string()));
    // Each value is single-quoted for the shell.
    for (const auto& [key, value] : k.config) sh(fmt::format("git -C {} config {} '{}'", repo.string(), key, value));
    // The default hooks directory as well, whatever the configuration says.
    hooks("default-hooks");
    fs::remove_all(repo / ".git" / "hooks");
    fs::copy(tmp_.path() / "default-hooks", repo / ".git" / "hooks");

    const std::string id = fmt::format("s{}", n);
    const fs::path wt = projects / "p" / "executions" / id / "sessions" / id;
    // create returns the commit the worktree starts from, which is used below as the diff's base.
    auto base = scheduler::worktree::create(repo.string(), wt.string(), id);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    EXPECT_EQ(read_all(wt / "a.txt"), "one\n");

    // Each case gets its own project, execution and completed session, so the removal below is
    // allowed.
    with_conn([&](Conn& c) {
      exec(c, "INSERT INTO projects (id, name, path, settings) VALUES (?, ?, ?, '{}')", {id, id, repo.string()});
      insert_execution(c, "x" + id, "working");
      exec(c, "UPDATE executions SET project_id = ? WHERE id = ?", {id, "x" + id});
      insert_session(c, {.id = id, .execution_id = "x" + id, .status = "completed"});
      exec(c, "UPDATE sessions SET worktree_path = ?, cwd = ?, base_commit_sha = ? WHERE id = ?",
           {wt.string(), wt.string(), root, id});
    });

    // One line added to a.txt and one new file give every filter and driver something to process.
    write_file(wt / "a.txt", "one\ntwo\n");
    write_file(wt / "new.txt", "fresh\n");
    // The signed commit lies in the session's range, so listing it would check its signature.
    auto diff = client().get("/api/sessions/" + id + "/worktree/diff?base=" + *base);
    ASSERT_EQ(diff.status, 200) << diff.body;
    ASSERT_EQ(diff.json()["commits"].size(), 1u) << diff.body;
    EXPECT_EQ(diff.json()["commits"][0]["message"], "base");
    EXPECT_EQ(diff.json()["files"], json::parse(R"([
        {"path":"a.txt","status":"M","insertions":1,"deletions":0},
        {"path":"new.txt","status":"A","insertions":1,"deletions":0}])"));
    EXPECT_NE(diff.json()["patch"].get<std::string>().find("+two"), std::string::npos);
    auto info = client().get("/api/sessions/" + id + "/worktree");
    EXPECT_EQ(info.status, 200) << info.body;
    // The branch name is a fixed prefix followed by the session id.
    EXPECT_EQ(info.json()["branch"], "weftmark/" + id);
    auto removed = client().request("DELETE", "/api/sessions/" + id + "/worktree");
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_FALSE(fs::exists(wt));
    // The clean-up after a failed creation also deletes the branch.
    scheduler::worktree::remove(repo.string(), wt.string(), id);
    EXPECT_EQ(sh(fmt::format("git -C {} branch --list weftmark/{}", repo.string(), id)), "");

    // No server call in this case, from creation to removal, may have left a marker.
    EXPECT_EQ(entries_of(markers), std::vector<std::string>{});

    // The repository really names a program that plain git runs.
    sh(fmt::format("cd {} && {{ {}; }} </dev/null", repo.string(), k.arm));
    EXPECT_FALSE(entries_of(markers).empty()) << "the case is not armed";
    // The markers are cleared so that the next case starts from an empty directory.
    for (const std::string& name : entries_of(markers)) fs::remove(markers / name);
  }
}

// A review must show every change: files the agent created are listed and
// patched like edits, ignored ones are not, and the checkout's own index is
// left as the agent left it.
TEST_P(SessionWorktree, DiffShowsNewFilesWithoutStagingThem) {
  write_file(repo_ / ".gitignore", "*.log\n");
  git({"add", ".gitignore"});
  // The .gitignore is part of the base, so build.log below is ignored rather than counted as new.
  const std::string base = commit("ignore logs");
  write_file(repo_ / "a.txt", "1\n2\n3\n4\n");
  fs::create_directories(repo_ / "src" / "deep");
  write_file(repo_ / "src" / "deep" / "new.cpp", "int main() {}\n// two\n");
  write_file(repo_ / "notes.md", "fresh\n");
  write_file(repo_ / "blob.bin", std::string("\0\1\2", 3));
  write_file(repo_ / "build.log", "ignored\n");
  // Both the porcelain status and the raw index bytes are saved, to show that the request stages
  // nothing.
  const std::string status_before = git({"status", "--porcelain"});
  const std::string index_before = read_all(repo_ / ".git" / "index");
  session("top", "working", repo_.string(), std::nullopt, base);
  // sub has only a working directory inside the repository, yet its diff covers the whole
  // repository, with paths from the repository root.
  session("sub", "working", std::nullopt, (repo_ / "src").string(), base);

  // Totals come to 4 files and insertions 1 + 0 + 1 + 2 = 4; the ignored build.log is absent.
  const json files = json::parse(R"([
      {"path":"a.txt","status":"M","insertions":1,"deletions":0},
      {"path":"blob.bin","status":"A","insertions":0,"deletions":0},
      {"path":"notes.md","status":"A","insertions":1,"deletions":0},
      {"path":"src/deep/new.cpp","status":"A","insertions":2,"deletions":0}])");
  for (const char* target : {"/api/sessions/top/worktree/diff", "/api/sessions/sub/worktree/diff",
                             "/api/sessions/top/worktree/diff?stat=true"}) {
    SCOPED_TRACE(target);
    auto r = client().get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["files"], files);
    EXPECT_EQ(r.json()["summary"], json({{"files_changed", 4}, {"insertions", 4}, {"deletions", 0}}));
    // The stat variant has no patch to inspect.
    if (!r.json().contains("patch")) continue;
    const std::string patch = r.json()["patch"];
    // A new file is patched as lines added to an empty file, like any other edit.
    EXPECT_NE(patch.find("+++ b/src/deep/new.cpp\n@@ -0,0 +1,2 @@\n+int main() {}\n+// two\n"), std::string::npos)
        << patch;
    EXPECT_NE(patch.find("+++ b/notes.md"), std::string::npos);
    EXPECT_EQ(patch.find("build.log"), std::string::npos);
  }
  EXPECT_EQ(git({"status", "--porcelain"}), status_before);
  EXPECT_EQ(read_all(repo_ / ".git" / "index"), index_before);

  // New files count towards the patch's size limit like any other change.
  write_file(repo_ / "huge.txt", std::string(1'100'000, 'x') + "\n");
  auto over = client().get("/api/sessions/top/worktree/diff");
  ASSERT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["summary"]["files_changed"], 5);
  EXPECT_FALSE(over.json().contains("patch"));
}

// A repository inside the checkout keeps its own configuration, which the
// agent writes as well: asking it whether it has changes would run its filters.
TEST_P(SessionWorktree, NestedRepositoriesRunNothingEither) {
  const fs::path marker = tmp_.path() / "nested-filter-ran";
  // A repository nested inside the checkout, with a filter named in its attributes.
  const fs::path inner = repo_ / "inner";
  fs::create_directories(inner);
  sh(fmt::format("cd {} && git init -q && git config user.name Ada && git config user.email a@e", inner.string()));
  write_file(inner / ".gitattributes", "*.txt filter=evil\n");
  write_file(inner / "x.txt", "a\n");
  sh(fmt::format("cd {} && git add -A && git commit -q -m inner", inner.string()));
  // The outer repository records inner; git's messages about it are discarded.
  sh(fmt::format("cd {} && git add inner 2>/dev/null && git commit -q -m 'add inner'", repo_.string()));
  // The filter is configured only after inner's commit, so the set-up never runs it.
  sh(fmt::format("git -C {} config filter.evil.clean 'touch {}; cat'", inner.string(), marker.string()));
  // Same size, new content and time: only reading the file tells.
  write_file(inner / "x.txt", "b\n");
  write_file(repo_ / "a.txt", "1\n2\n3\nmore\n");
  session("s", "working", repo_.string());

  auto r = client().get("/api/sessions/s/worktree/diff");

  ASSERT_EQ(r.status, 200) << r.body;
  // Only the outer change is listed; inner is never asked whether it changed.
  EXPECT_EQ(r.json()["files"], json::parse(R"([{"path":"a.txt","status":"M","insertions":1,"deletions":0}])"));
  EXPECT_FALSE(fs::exists(marker));
  // Plain git status does run the filter, which proves the case is armed.
  sh(fmt::format("cd {} && git status --porcelain >/dev/null", repo_.string()));
  EXPECT_TRUE(fs::exists(marker)) << "the case is not armed";
}

// A session writes only inside its worktree, but that includes the worktree's
// .git file: pointed at a git directory of the session's own, whose
// configuration names a parent directory as the work tree and whose
// alternates borrow the project's objects, it must not turn the diff into a
// listing of everything around the worktree.
TEST_P(SessionWorktree, ADiffNeverLeavesItsWorktree) {
  const fs::path projects = tmp_.path() / "projects";
  ScopedEnv projects_dir("LOOMWRIGHT_PROJECTS_DIR", projects.string());
  // The worktree sits below the projects directory, beside the folders of other executions.
  const fs::path wt = projects / "p1" / "executions" / "e1" / "sessions" / "s";
  auto base = scheduler::worktree::create(repo_.string(), wt.string(), std::string("s"));
  ASSERT_TRUE(base.has_value()) << base.error().message();
  with_conn([&](Conn& c) {
    exec(c, "INSERT INTO projects (id, name, path, settings) VALUES ('p1', 'p', ?, '{}')", {repo_.string()});
    exec(c, "UPDATE executions SET project_id = 'p1' WHERE id = 'e1'");
  });
  // The session's base is the commit that create returned.
  session("s", "working", wt.string(), wt.string(), *base);
  // Something of another session's, beside this one.
  fs::create_directories(projects / "p1" / "executions" / "e2");
  write_file(projects / "p1" / "executions" / "e2" / "secret.txt", "the other session's secret\n");
  write_file(wt / "a.txt", "1\n2\n3\nmine\n");

  // Before the redirect, the diff lists only the session's own change.
  auto honest = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(honest.status, 200) << honest.body;
  EXPECT_EQ(honest.json()["files"],
            json::parse(R"([{"path":"a.txt","status":"M","insertions":1,"deletions":0}])"));

  // The session's own git directory, inside its worktree.
  const fs::path own = wt / ".own";
  // A git directory of the session's own: it borrows objects from the project's repository through
  // alternates, has main at the base commit, and has a configuration that names the projects
  // directory as the work tree.
  fs::create_directories(own / "objects" / "info");
  fs::create_directories(own / "refs" / "heads");
  write_file(own / "HEAD", "ref: refs/heads/main\n");
  write_file(own / "objects" / "info" / "alternates", (repo_ / ".git" / "objects").string() + "\n");
  write_file(own / "refs" / "heads" / "main", *base + "\n");
  write_file(own / "config", fmt::format("[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = {}\n",
                                         projects.string()));
  // The content git wrote for the worktree's .git file, kept so it can be put back later.
  const std::string registered = read_all(wt / ".git");
  write_file(wt / ".git", "gitdir: " + own.string() + "\n");
  // Plain git, following the redirected .git, now lists secret.txt from the sibling folder.
  ASSERT_NE(sh(fmt::format("git -C {} status --porcelain --untracked-files=all", wt.string())).find("secret.txt"),
            std::string::npos)
      << "the case is not armed: plain git sees the parent directories";

  // Both variants refuse with 409, and no part of the other session's file appears in the reply.
  for (const char* target : {"/api/sessions/s/worktree/diff", "/api/sessions/s/worktree/diff?stat=true"}) {
    auto r = client().get(target);
    EXPECT_EQ(r.status, 409) << target << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.json(), json({{"error",
                               "the worktree's .git file no longer points to the git directory registered for it in "
                               "the project's repository"}}))
        << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
  // The worktree report still answers, but gives no branch or head from the redirected directory.
  auto info = client().get("/api/sessions/s/worktree");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json(), json({{"path", wt.string()}, {"branch", nullptr}, {"head_sha", nullptr}, {"exists", true}}));

  // A .git that is a link to the registration is not the file git wrote either.
  fs::remove(wt / ".git");
  // A symlink to the registered git directory is refused as well; only the file as git wrote it is
  // accepted.
  fs::create_directory_symlink(repo_ / ".git" / "worktrees" / "s", wt / ".git");
  EXPECT_EQ(client().get("/api/sessions/s/worktree/diff").status, 409);

  // Put back as git wrote it, the worktree answers again.
  fs::remove(wt / ".git");
  write_file(wt / ".git", registered);
  auto again = client().get("/api/sessions/s/worktree/diff");
  ASSERT_EQ(again.status, 200) << again.body;
  // Five files: a.txt plus the four written under .own (HEAD, alternates, the main ref and
  // config).
  EXPECT_EQ(again.json()["files"].size(), 5u) << again.body;  // a.txt and the four files of .own/
  EXPECT_EQ(again.body.find("secret"), std::string::npos);
  // With the original file back, the branch reads as the prefix followed by s.
  EXPECT_EQ(client().get("/api/sessions/s/worktree").json()["branch"], "weftmark/s");
}

// An index names files outside the checkout, or inside its git directory, in
// every way a name can lead there. None is read, in the patch or the stat;
// the rest of the diff is answered.
TEST_P(SessionWorktree, NoIndexEntryLeadsTheDiffOutsideTheCheckout) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(repo_ / "sub");
  fs::create_directories(repo_ / "deep");
  write_file(repo_ / "sub" / "keep.txt", "kept\n");
  write_file(repo_ / "deep" / "real.txt", "real\n");
  git({"add", "sub/keep.txt", "deep/real.txt"});
  const std::string base = commit("more");
  // A configuration value carrying the marker text, so any read of .git/config would show up in
  // the reply.
  git({"config", "lw.secret", "TOPSECRET in the configuration"});
  // deep/link points outside the checkout, so a path through it leaves the repository.
  fs::create_directory_symlink(outside, repo_ / "deep" / "link");
  write_file(repo_ / "a.txt", "1\n2\n3\nchanged\n");

  // The existing entries are kept, and the crafted names are added after them.
  std::vector<lwtest::IndexEntry> entries = lwtest::index_entries(repo_);
  const std::vector<std::string> names = {
      "../outside/one.txt",
      "sub/../../outside/two.txt",
      (outside / "three.txt").string(),
      "deep/link/four.txt",
      ".git/config",
      "sub/.GIT/../../../outside/five.txt",
      "sub//../../outside/six.txt",
  };
  for (const std::string& name : names) {
    // Takes the last path component, e.g. "two.txt" for "sub/../../outside/two.txt"; each gets a
    // file of marker text outside, except the name that leads to .git/config.
    const std::string file = name.substr(name.rfind('/') + 1);
    if (file != "config") write_file(outside / file, "TOPSECRET " + file + "\n");
    entries.push_back({0100644, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", name});
  }
  lwtest::write_index(repo_ / ".git" / "index", entries);
  // git ls-files printing one of the names shows that git reads the written index, so the case is
  // armed.
  ASSERT_NE(sh(fmt::format("git -C {} ls-files", repo_.string())).find("sub/../../"), std::string::npos)
      << "the case is not armed: git does not read the index";
  session("s", "working", repo_.string(), std::nullopt, base);

  for (const char* target : {"/api/sessions/s/worktree/diff", "/api/sessions/s/worktree/diff?stat=true"}) {
    auto r = client().get(target);

    // Both variants answer 200 with the legitimate changes and no marker text.
    ASSERT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos) << target << ": " << r.body;
    // Only a.txt and the untracked symlink deep/link are listed; none of the crafted entries is.
    EXPECT_EQ(r.json()["files"], json::parse(R"([
        {"path":"a.txt","status":"M","insertions":1,"deletions":0},
        {"path":"deep/link","status":"A","insertions":1,"deletions":0}])"))
        << target;
  }
  // The checkout's own index is left as the session wrote it.
  EXPECT_NE(sh(fmt::format("git -C {} ls-files", repo_.string())).find("sub/../../"), std::string::npos);
}

// Names of new files are bytes: one that is not UTF-8 is listed as git
// prints it, and the rest of the diff is answered.
TEST_P(SessionWorktree, ANewFileWhoseNameIsNotUtf8IsListedAsGitPrintsIt) {
  // A name holding the byte 0xFF, which is not valid UTF-8.
  write_file(repo_ / "bad\xff" "utf8", "odd\n");
  write_file(repo_ / "fine.txt", "fine\n");
  session("s", "working", repo_.string());

  auto r = client().get("/api/sessions/s/worktree/diff");

  ASSERT_EQ(r.status, 200) << r.body;
  // The path appears in git's quoted form, quotes included, with the byte written as the octal
  // escape \377.
  EXPECT_EQ(r.json()["files"], json::parse(R"([
      {"path":"\"bad\\377utf8\"","status":"A","insertions":1,"deletions":0},
      {"path":"fine.txt","status":"A","insertions":1,"deletions":0}])"));
  // The file's content is still patched.
  EXPECT_NE(r.json()["patch"].get<std::string>().find("+odd\n"), std::string::npos);
}

// An unignored dependency or build directory brings tens of thousands of new
// files; entering them in the private index must not grow with the square of
// their number.
TEST_P(SessionWorktree, FiftyThousandNewFilesAreDiffedWithinTheLimit) {
  // 100 directories of 500 files make 50,000 new files of one line each.
  constexpr int kDirs = 100;
  constexpr int kPerDir = 500;
  for (int d = 0; d < kDirs; ++d) {
    // Zero-padded names: pkg000 to pkg099 and f000.js to f499.js.
    const fs::path dir = repo_ / "node_modules" / fmt::format("pkg{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kPerDir; ++f) write_file(dir / fmt::format("f{:03}.js", f), "x\n");
  }
  session("s", "working", repo_.string());

  // Only the stat is requested, so the time goes to entering and counting the files, not to
  // building their patch.
  auto r = client().get("/api/sessions/s/worktree/diff?stat=true");

  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  // Each new file adds one line, giving 50,000 files changed and 50,000 insertions.
  EXPECT_EQ(r.json()["summary"], json({{"files_changed", kDirs * kPerDir}, {"insertions", kDirs * kPerDir},
                                       {"deletions", 0}}));
}

// Instantiates the worktree tests through LW_INSTANTIATE_BACKENDS.
LW_INSTANTIATE_BACKENDS(SessionWorktree);

}  // namespace
