/*
 * Tests the worktree service at three levels: branch-name checks, the git runner, and creating and
 * removing worktrees on real repositories. The runner tests drive fake git shell scripts, which
 * write out what they received or act out a hang, a signal or endless output. Those tests check
 * the flags put before every command, and how exit status, start failures, time limits and output
 * limits become ApiError values or an over_limit result. They also check how RecordReader splits
 * streamed records. The Worktrees fixture points the projects-directory variable at a temporary
 * directory for each test, and each ScopedEnv restores whatever variable it changed when it goes
 * out of scope.
 */
#include "services/worktree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/storage_paths.hpp"
#include "kit/shell.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait.hpp"

namespace scheduler::worktree {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object, then puts back
// what was there.
class ScopedEnv {
 public:
  // The old value is saved before any change so the destructor can put it back. A nullopt value
  // unsets the variable, which is not the same as setting it to an empty string, as the empty
  // projects-directory test shows.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The pointer from getenv may not survive the setenv below, so the text is copied into old_
    // now.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // If the variable was absent at construction, it is unset here, whatever was set in the
  // meantime.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after a later ScopedEnv had changed
  // it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; every use in this file passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Opens in binary mode so the text lands byte for byte, replacing any existing file; a failed open
// is not reported.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A missing file yields an empty string, which the timeout test reads as "git never wrote its
// process id".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using lwtest::sh;

// Strips only trailing CR and LF, so "abc\r\n\n" becomes "abc" while leading and inner whitespace
// stay; it removes the line break that command output ends with.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------
// Branch names

TEST(BranchName, RulesApplyInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  // Each invalid case below breaks a single rule or shows which rule is checked first: length,
  // then a leading '-', then "..", then the character set.
  const std::string length = "branch name must be 1-100 characters";
  const std::string dash = "branch name must not start with '-'";
  const std::string dots = "branch name must not contain '..'";
  const std::string chars = "branch name contains invalid characters";
  // "-.." breaks both the dash rule and the dots rule but gets the dash message, which fixes the
  // order between those two.
  const std::vector<Case> cases = {
      {"feature/Login_v2.1-fix", std::nullopt},
      {std::string(100, 'a'), std::nullopt},
      {"ends/", std::nullopt},  // git may still refuse it; not checked here
      {"", length},
      {std::string(101, 'a'), length},
      // 51 two-byte characters: over 100 bytes, so the length rule speaks first.
      {[] {
         // The 51 characters take 102 bytes, so the string is rejected for length even though it
         // has only 51 characters: the limit counts bytes.
         std::string s;
         for (int i = 0; i < 51; ++i) s += "\xC3\xA9";
         return s;
       }(),
       length},
      {"-x", dash},
      {"-..", dash},
      {"a..b", dots},
      {"has space", chars},
      {"tilde~1", chars},
      {"caf\xC3\xA9", chars},
      {"colon:x", chars},
  };
  for (const Case& c : cases) {
    auto result = validate_branch_name(c.name);
    if (!c.error) {
      // The streamed message is built only when the check fails, so error() is called only when
      // there is no value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      continue;
    }
    // ASSERT rather than EXPECT, because reading error() from a result that holds a value would be
    // invalid.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ApiError::Kind::ValidationFailed) << c.name;
    EXPECT_EQ(result.error().message(), *c.error) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The runner, with stand-in programs for git

class GitRunner : public ::testing::Test {
 protected:
  // A stand-in for git: a shell script with this body.
  GitOptions fake(const std::string& body) {
    // Each call writes a newly numbered script, so several fakes in one test never overwrite one
    // another. The sh line and mode 0755 let the runner execute it directly.
    const fs::path program = tmp_.path() / fmt::format("fake-git-{}", ++scripts_);
    write_file(program, "#!/bin/sh\n" + body + "\n");
    ::chmod(program.c_str(), 0755);
    // Only the program is replaced; the timeout and output limit keep their default values.
    GitOptions options;
    options.program = program;
    return options;
  }
  fs::path path(const char* name) const { return tmp_.path() / name; }

  lwtest::TempDir tmp_;
  int scripts_ = 0;
};

TEST_F(GitRunner, HardeningSettingsPrecedeEveryCommandAndDiffsGetNoExternalTools) {
  // The fake prints each argument followed by '|', so stdout shows exactly the argument list git
  // got, with the boundaries visible.
  const GitOptions options = fake(R"(for a in "$@"; do printf '%s|' "$a"; done)");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Three -c settings, then -C with the working directory, all placed before the caller's own
  // arguments.
  const std::string prefix = "-c|core.fsmonitor=false|-c|core.hooksPath=/dev/null|-c|protocol.allow=never|-C|/w|";
  // The diff case shows three extra flags inserted right after the subcommand. The last case shows
  // that spaces and shell syntax arrive as literal arguments.
  const std::vector<Case> cases = {
      {{"rev-parse", "HEAD"}, prefix + "rev-parse|HEAD|"},
      {{"diff", "--numstat", "HEAD", "--"},
       prefix + "diff|--no-ext-diff|--no-textconv|--ignore-submodules=dirty|--numstat|HEAD|--|"},
      // Only the subcommand position counts: a later "diff" is an ordinary argument.
      {{"log", "diff"}, prefix + "log|diff|"},
      {{"a b", "$(touch x)", "; rm -rf /"}, prefix + "a b|$(touch x)|; rm -rf /|"},
  };
  for (const Case& c : cases) {
    // "/w" need not exist: the fake ignores -C.
    auto out = run_git("/w", c.args, options);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_text, c.expected);
  }
}

TEST_F(GitRunner, OutcomesMapToTheirErrors) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<ApiError> error;
    std::string output;
  };
  // A non-zero exit yields validation_failed with stderr trimmed at both ends, for example "
  // fatal: bad revision\n\n" becomes "fatal: bad revision", and stdout is dropped. Death by
  // signal, here the shell killing itself with kill -9 $$, is handled the same way.
  const std::vector<Case> cases = {
      {"success keeps the final newline", "printf 'line\\n'", std::nullopt, "line\n"},
      {"invalid bytes become U+FFFD", "printf 'a\\377b'", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"non-zero exit gives trimmed stderr", "printf '  fatal: bad revision\\n\\n' >&2; echo ignored; exit 128",
       ApiError::validation_failed("fatal: bad revision"), ""},
      {"a signal counts as failure", "echo dying >&2; kill -9 $$", ApiError::validation_failed("dying"), ""},
  };
  for (const Case& c : cases) {
    auto out = run_git("/w", {"status"}, fake(c.body));
    if (c.error) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(out->stdout_text, c.output) << c.name;
      // These outputs stay far below the default limit.
      EXPECT_FALSE(out->over_limit) << c.name;
    }
  }
}

// The path lies in the temporary directory but is never created, so starting it fails with ENOENT.
// That is reported as a Database error, not a validation failure, in the "(os error 2)" form.
TEST_F(GitRunner, ProgramThatCannotStartIsADatabaseError) {
  GitOptions options;
  options.program = path("no-such-git");
  auto out = run_git("/w", {"status"}, options);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), ApiError::database("failed to run git: No such file or directory (os error 2)"));
}

TEST_F(GitRunner, HungGitIsKilledAndReapedAtTheLimit) {
  const fs::path pid_file = path("pid");
  // The script writes its own process id and then execs sleep, so that id stays the hanging
  // process.
  GitOptions options = fake(fmt::format("echo $$ > {}; exec sleep 600", pid_file.string()));
  // Long enough for the guard and git to start on a loaded machine: the limit
  // must fall on a git that hangs, not on one still starting.
  options.timeout = 2500ms;
  auto out = run_git("/w", {"status"}, options);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), ApiError::database("git command timed out after 2500ms"));

  // Git runs under a guard that the run reaps; git itself, killed with the
  // guard's group, is reaped by whoever inherits it: its id soon names nothing.
  const std::string written = read_file(pid_file);
  // An empty file means the script never ran before the limit passed, so the test could prove
  // nothing.
  ASSERT_FALSE(written.empty()) << "git had not started when the limit passed";
  // stoi stops at the trailing newline written by echo.
  const pid_t pid = std::stoi(written);
  // Signal 0 only probes for the process; ESRCH means no process has that id any more. Up to a
  // minute is allowed because whoever inherits git reaps it on its own schedule.
  EXPECT_TRUE(lwtest::eventually([pid] { return ::kill(pid, 0) == -1 && errno == ESRCH; }, std::chrono::seconds(60)))
      << "git (PID " << pid << ") is still there";
}

TEST_F(GitRunner, TimeLimitHoldsWhenGitsOwnChildKeepsTheOutputOpen) {
  // git exits at once, but what it started still holds the pipes: the run must
  // not wait for the end of the output beyond the limit. The guard ends what
  // git left in its group as soon as git exits, so the run ends with git.
  GitOptions options = fake("sleep 600 &\nexit 0");
  // With the normal limit, waiting for the pipes to close would end in a timeout error and fail
  // the assertions below.
  options.timeout = std::chrono::milliseconds(kGitTimeout);
  auto out = exec_git(std::vector<std::string>{"status"}, options);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->succeeded());
}

// With cut_at_limit set, output past the limit is cut and reported through over_limit instead of
// as an error. A limit of exactly the output size, 70000 of 70000, is not over. The exit-3 case
// shows a cut run is returned as output even though git failed.
TEST_F(GitRunner, OutputLimitKillsAndReportsOverLimit) {
  struct Case {
    std::string name;
    std::string body;
    std::size_t limit;
    bool over;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"endless output", "exec yes", 1000, true, 1000},
      {"exactly the limit", "head -c 70000 /dev/zero | tr '\\0' x", 70000, false, 70000},
      {"one byte more", "head -c 70001 /dev/zero | tr '\\0' x", 70000, true, 70000},
      {"a failing git past the limit is not a failure", "head -c 10 /dev/zero; exit 3", 5, true, 5},
  };
  for (const Case& c : cases) {
    GitOptions options = fake(c.body);
    options.output_limit = c.limit;
    options.cut_at_limit = true;
    auto out = run_git("/w", {"diff"}, options);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->over_limit, c.over) << c.name;
    EXPECT_EQ(out->stdout_text.size(), c.kept) << c.name;
  }
}

// No caller can forget the limit: a run that does not choose one has the
// default, and output past it is a clear failure, never a cut answer taken
// for the whole. Standard error is kept only as far as an error text needs.
TEST_F(GitRunner, EveryRunHasAnOutputLimit) {
  // Without cut_at_limit, passing the default limit is a Database error carrying this message,
  // rather than a cut result.
  const std::string limit_error = fmt::format("git output passed its limit of {} bytes", kOutputLimit);
  std::string errors;
  while (errors.size() < kErrorOutputLimit) errors += "error\n";
  errors.resize(kErrorOutputLimit);
  struct Case {
    std::string name;
    std::string body;
    std::optional<ApiError> error;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"exactly the default limit", fmt::format("head -c {} /dev/zero", kOutputLimit), std::nullopt, kOutputLimit},
      {"one byte more", fmt::format("head -c {} /dev/zero", kOutputLimit + 1), ApiError::database(limit_error), 0},
      {"endless output", "exec yes", ApiError::database(limit_error), 0},
      {"endless standard error", "yes error | head -c 100000000 >&2; exit 1", ApiError::validation_failed(errors),
       0},
  };
  for (const Case& c : cases) {
    auto out = run_git("/w", {"log"}, fake(c.body));
    if (!c.error) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(out->stdout_text.size(), c.kept) << c.name;
      EXPECT_FALSE(out->over_limit) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error(), *c.error) << c.name;
    }
  }
  // Cut at the limit, a run did not succeed, whatever its status.
  auto cut = exec_git(std::vector<std::string>{"log"}, fake("exec yes"));
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->over_limit);
  EXPECT_FALSE(cut->succeeded());
  EXPECT_EQ(cut->stdout_text.size(), kOutputLimit);
}

// Output handed on as git writes it is not collected and has no byte limit:
// the receiver keeps what it needs.
TEST_F(GitRunner, StreamedOutputReachesItsReceiverWhole) {
  // Three times the collected-output limit, so a cap on streamed output would show up as a short
  // count.
  GitOptions options = fake(fmt::format("head -c {} /dev/zero", 3 * kOutputLimit));
  std::size_t received = 0;
  // The receiver only sums chunk sizes; chunk boundaries depend on the reads and are not checked.
  options.on_output = [&](std::string_view chunk) { received += chunk.size(); };
  auto out = run_git("/w", {"log"}, options);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(received, 3 * kOutputLimit);
  // When a receiver is set, nothing is collected into stdout_text.
  EXPECT_EQ(out->stdout_text, "");
}

TEST(RecordReader, SplitsRecordsAndFieldsAcrossPiecesAndCutsLongFields) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // In each expected field, a trailing "+" means the reader cut that field at the byte limit.
    std::vector<std::vector<std::string>> records;  // fields; a "+" ending one marks it cut
  };
  using namespace std::string_literals;
  // The s suffix is needed because of the embedded NULs: a plain literal converted to std::string
  // would stop at the first \0.
  const std::vector<Case> cases = {
      {"whole records", {"a\0b\0c\nd\0e\n"s}, {{"a", "b", "c"}, {"d", "e"}}},
      {"the last field keeps further separators", {"a\0b\0c\0d\n"s}, {{"a", "b", "c\0d"s}}},
      {"chunks split anywhere", {"a", "\0"s, "bb", "b\nc\0"s, "d"}, {{"a", "bbb"}, {"c", "d"}}},
      {"a long field is cut and marked, its record kept",
       {"abcdefgh\0x\n"s, "1234", "5\0y\n"s}, {{"abcd+", "x"}, {"1234+", "y"}}},
      {"a field of exactly the limit is whole", {"abcd\0\n"s}, {{"abcd", ""}}},
      {"empty lines are records of one empty field", {"\n\n"}, {{""}, {""}}},
      {"nothing read, nothing handed on", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> records;
    // The reader is built with '\n' between records, '\0' between fields, at most 3 fields and 4
    // bytes per field. The third field takes the rest of the record ("c\0d"), and a field past 4
    // bytes keeps "abcd" with cut set, even when its bytes span chunks ("1234" then "5").
    RecordReader reader('\n', '\0', 3, 4, [&](std::span<const RecordReader::Field> fields) {
      auto& record = records.emplace_back();
      for (const RecordReader::Field& f : fields) record.push_back(f.bytes + (f.cut ? "+" : ""));
    });
    for (const std::string& chunk : c.chunks) reader.feed(chunk);
    // finish hands on a final record that has no trailing '\n', such as "c\0d" in the chunk case;
    // with no input it hands on nothing.
    reader.finish();
    EXPECT_EQ(records, c.records) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Worktrees, on real repositories under a projects directory of the test's own

class Worktrees : public ::testing::Test {
 protected:
  // The projects variable is set in the optional ScopedEnv so it lasts for the whole test and is
  // restored when the fixture is destroyed. Without this, create and remove would act under the
  // real default directory.
  void SetUp() override {
    projects_ = tmp_.path() / "projects";
    fs::create_directories(projects_);
    projects_env_.emplace("LOOMWRIGHT_PROJECTS_DIR", projects_.string());
    repo_ = tmp_.path() / "repo";
    make_repo(repo_);
  }

  // The author identity is given with -c, so the commit does not depend on any global git
  // configuration.
  static void make_repo(const fs::path& repo) {
    fs::create_directories(repo);
    sh(fmt::format("git -C {} init -q", repo.string()));
    write_file(repo / "README", "hello\n");
    sh(fmt::format("git -C {0} add README && git -C {0} -c user.name=t -c user.email=t@example.com "
                   "commit -q -m first",
                   repo.string()));
  }

  // Same layout as common::paths::session_dir, checked in the last test.
  fs::path session_path(const std::string& session = "s1") const {
    return projects_ / "p1" / "executions" / "e1" / "sessions" / session;
  }
  std::string git(const fs::path& dir, const std::string& args) const {
    return trimmed(sh(fmt::format("git -C {} {}", dir.string(), args)));
  }
  std::string head() const { return git(repo_, "rev-parse HEAD"); }
  // Lists only branches under the weftmark/ prefix, one per line; an empty string means there are
  // none.
  std::string branches() const { return git(repo_, "branch --list --format='%(refname:short)' 'weftmark/*'"); }
  // The porcelain listing is searched for the worktree path to confirm it is no longer registered.
  std::string registered() const { return git(repo_, "worktree list --porcelain"); }

  lwtest::TempDir tmp_;
  fs::path projects_;
  fs::path repo_;
  std::optional<ScopedEnv> projects_env_;
};

// With no branch, create returns the HEAD commit id, and rev-parse --abbrev-ref prints "HEAD"
// because the worktree is detached.
TEST_F(Worktrees, WithoutBranchTheWorktreeIsDetachedAtHead) {
  const fs::path wt = session_path();
  auto sha = create(repo_.string(), wt.string(), std::nullopt);
  ASSERT_TRUE(sha.has_value()) << sha.error().message();
  EXPECT_EQ(*sha, head());  // no trailing line break
  EXPECT_EQ(read_file(wt / "README"), "hello\n");
  EXPECT_EQ(git(wt, "rev-parse --abbrev-ref HEAD"), "HEAD");
  EXPECT_EQ(branches(), "");

  // remove deletes the directory and its registration but not the parent directories.
  worktree::remove(repo_.string(), wt.string(), std::nullopt);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(registered().find(wt.string()), std::string::npos);
  EXPECT_TRUE(fs::exists(wt.parent_path()));  // the execution's tree stays
}

TEST_F(Worktrees, WithBranchTheWorktreeIsOnANewBranchThatRemoveDeletes) {
  const fs::path wt = session_path();
  // The given name "feat/x" becomes branch weftmark/feat/x; remove with the same name deletes that
  // branch.
  auto sha = create(repo_.string(), wt.string(), std::string("feat/x"));
  ASSERT_TRUE(sha.has_value()) << sha.error().message();
  EXPECT_EQ(*sha, head());
  EXPECT_EQ(git(wt, "rev-parse --abbrev-ref HEAD"), "weftmark/feat/x");

  worktree::remove(repo_.string(), wt.string(), std::string("feat/x"));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(branches(), "");
}

TEST_F(Worktrees, ExistingBranchFailsWithGitsMessageAndNothingIsCleanedUp) {
  // The prefixed branch exists before create, so git worktree add refuses it.
  git(repo_, "branch weftmark/dup");
  auto sha = create(repo_.string(), session_path().string(), std::string("dup"));
  ASSERT_FALSE(sha.has_value());
  EXPECT_EQ(sha.error().kind(), ApiError::Kind::Database);
  // The message is checked piece by piece because the exit status and git's stderr text vary; the
  // start, the "): stderr=" join and git's own words are fixed.
  EXPECT_TRUE(sha.error().message().starts_with("git worktree add failed (exit exit status: "))
      << sha.error().message();
  EXPECT_NE(sha.error().message().find("): stderr="), std::string::npos) << sha.error().message();
  EXPECT_NE(sha.error().message().find("already exists"), std::string::npos) << sha.error().message();
  // The failure leaves the existing branch untouched.
  EXPECT_EQ(branches(), "weftmark/dup");
}

// create clears a leftover directory at its own path and prunes the stale registration first;
// otherwise git would refuse the path.
TEST_F(Worktrees, LeftoverAtThePathIsDeletedAndPrunedFirst) {
  // An earlier worktree at the same path, still registered, plus stray files.
  const fs::path wt = session_path();
  ASSERT_TRUE(create(repo_.string(), wt.string(), std::nullopt).has_value());
  write_file(wt / "stray", "x");

  auto sha = create(repo_.string(), wt.string(), std::nullopt);
  ASSERT_TRUE(sha.has_value()) << sha.error().message();
  EXPECT_FALSE(fs::exists(wt / "stray"));
  EXPECT_EQ(read_file(wt / "README"), "hello\n");
}

// Outside the projects directory the leftover is not cleared, so git add fails on the non-empty
// directory and "keep" survives.
TEST_F(Worktrees, LeftoverOutsideTheProjectsDirectoryIsNotDeleted) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "x");
  auto sha = create(repo_.string(), outside.string(), std::nullopt);
  ASSERT_FALSE(sha.has_value());
  EXPECT_TRUE(sha.error().message().starts_with("git worktree add failed")) << sha.error().message();
  EXPECT_EQ(read_file(outside / "keep"), "x");
}

TEST_F(Worktrees, RepositoryHooksDoNotRun) {
  const fs::path hooks = tmp_.path() / "hooks";
  const fs::path marker = tmp_.path() / "hook-ran";
  fs::create_directories(hooks);
  write_file(hooks / "post-checkout", fmt::format("#!/bin/sh\ntouch {}\n", marker.string()));
  ::chmod((hooks / "post-checkout").c_str(), 0755);
  // The repository's own hooksPath makes the hook run on a plain checkout, which the assertion
  // below proves. create then overrides it with core.hooksPath=/dev/null, as the runner prefix
  // shows.
  git(repo_, fmt::format("config core.hooksPath {}", hooks.string()));
  git(repo_, "checkout -q -b other");
  ASSERT_TRUE(fs::exists(marker)) << "the hook is not set up to run";
  fs::remove(marker);

  ASSERT_TRUE(create(repo_.string(), session_path().string(), std::string("b")).has_value());
  EXPECT_FALSE(fs::exists(marker));
}

// Files are checked out and read in a view of the repository that carries its
// object format and nothing else of its configuration, and that leaves no
// private directory behind.
TEST_F(Worktrees, IsolatedViewsKeepTheObjectFormatAndLeaveNothingBehind) {
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch);
  // TMPDIR points at scratch, so the view's private directory is created there and can be counted.
  ScopedEnv tmpdir("TMPDIR", scratch.string());
  for (const char* format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    const fs::path repo = tmp_.path() / fmt::format("repo-{}", format);
    fs::create_directories(repo);
    sh(fmt::format("git -C {} init -q --object-format={}", repo.string(), format));
    write_file(repo / "README", "hello\n");
    sh(fmt::format("git -C {0} add README && git -C {0} -c user.name=t -c user.email=t@example.com commit -q -m first",
                   repo.string()));
    const fs::path wt = session_path(format);
    // The format name also serves as the branch name, so the two worktrees do not clash.
    auto sha = create(repo.string(), wt.string(), std::string(format));
    ASSERT_TRUE(sha.has_value()) << sha.error().message();
    EXPECT_EQ(*sha, git(repo, "rev-parse HEAD"));
    EXPECT_EQ(read_file(wt / "README"), "hello\n");
    EXPECT_EQ(git(wt, "status --porcelain"), "");

    write_file(wt / "README", "hello\nagain\n");
    {
      // Opening the view creates exactly one entry in scratch; leaving this block destroys the
      // view, which removes that entry.
      auto view = IsolatedView::open(wt.string());
      ASSERT_TRUE(view.has_value()) << view.error().message();
      auto numstat = run_git(wt.string(), {"diff", "--numstat", "HEAD", "--"}, view->options());
      ASSERT_TRUE(numstat.has_value()) << numstat.error().message();
      // numstat "1\t0\tREADME" means one line added and none removed.
      EXPECT_EQ(numstat->stdout_text, "1\t0\tREADME\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(scratch), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch), fs::directory_iterator()), 0);
  }
}

TEST_F(Worktrees, GitMissingFromTheSearchPath) {
  const fs::path empty = tmp_.path() / "empty-bin";
  fs::create_directories(empty);
  // With PATH holding only an empty directory, the default program cannot be found, giving the
  // same Database error as a missing program.
  ScopedEnv path("PATH", empty.string());
  auto sha = create(repo_.string(), session_path().string(), std::nullopt);
  ASSERT_FALSE(sha.has_value());
  EXPECT_EQ(sha.error(), ApiError::database("failed to run git: No such file or directory (os error 2)"));
}

TEST_F(Worktrees, UnwritableParentIsReported) {
  // A file named p1 blocks the directories below it, so create fails while making the parent
  // directories.
  write_file(projects_ / "p1", "a file where a directory should be");
  auto sha = create(repo_.string(), session_path().string(), std::nullopt);
  ASSERT_FALSE(sha.has_value());
  EXPECT_TRUE(sha.error().message().starts_with("create worktree parent directory failed: "))
      << sha.error().message();
}

TEST_F(Worktrees, RemoveWithoutRepositoryOnlyDeletesTheDirectory) {
  const fs::path wt = session_path();
  ASSERT_TRUE(create(repo_.string(), wt.string(), std::string("kept")).has_value());
  // Without a repository, only the directory is deleted: git is not run, so the branch stays.
  worktree::remove(std::nullopt, wt.string(), std::string("kept"));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(branches(), "weftmark/kept");
}

TEST_F(Worktrees, RecursiveDeleteStaysInsideTheProjectsDirectory) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "x");
  // A project whose repository lies inside the projects directory.
  const fs::path project = projects_ / "p2" / "repo";
  fs::create_directories(project);
  write_file(project / "keep", "x");
  fs::create_directories(projects_ / "p3");
  // p3/link is a symbolic link to the directory outside, so a path through it resolves outside the
  // projects directory.
  fs::create_symlink(outside, projects_ / "p3" / "link");

  struct Case {
    std::string name;
    fs::path path;
    std::optional<std::string> repository;
    fs::path survivor;
  };
  // Each case must leave its survivor intact and be refused by removal_refused: outside paths,
  // ".." escapes, the projects directory itself, a project's repository or a directory holding it,
  // and a path through a linked parent.
  const std::vector<Case> cases = {
      {"a directory outside", outside, std::nullopt, outside / "keep"},
      {"dot-dot out of the projects directory", projects_ / ".." / "outside", std::nullopt, outside / "keep"},
      {"the projects directory itself", projects_, std::nullopt, project / "keep"},
      {"the project's own directory", project, project.string(), project / "keep"},
      {"a directory holding the project", projects_ / "p2", project.string(), project / "keep"},
      {"through a linked parent", projects_ / "p3" / "link" / "keep", std::nullopt, outside / "keep"},
  };
  for (const Case& c : cases) {
    worktree::remove(c.repository, c.path.string(), std::nullopt);
    EXPECT_TRUE(fs::exists(c.survivor)) << c.name;
    // removal_refused holds a value when removal is refused; the case's repository, if any, is
    // passed as the one path to protect.
    EXPECT_TRUE(removal_refused(c.path.string(), c.repository ? std::vector{*c.repository}
                                                              : std::vector<std::string>{})
                    .has_value())
        << c.name;
  }

  // A link at the path itself is deleted as a link; its target stays.
  worktree::remove(std::nullopt, (projects_ / "p3" / "link").string(), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(projects_ / "p3" / "link"));
  EXPECT_EQ(read_file(outside / "keep"), "x");
}

TEST_F(Worktrees, NothingIsDeletedWhenTheProjectsDirectoryIsSetEmpty) {
  const fs::path wt = session_path();
  fs::create_directories(wt);
  // Set but empty, unlike unset, the variable makes remove delete nothing.
  ScopedEnv empty("LOOMWRIGHT_PROJECTS_DIR", std::string());
  worktree::remove(std::nullopt, wt.string(), std::nullopt);
  EXPECT_TRUE(fs::exists(wt));
}

TEST_F(Worktrees, DefaultProjectsDirectoryFollowsHome) {
  const fs::path home = tmp_.path() / "home";
  fs::create_directories(home);
  // Unset, so the projects directory falls back to HOME/.loomwright/projects, with HOME redirected
  // to the temporary directory.
  ScopedEnv no_projects("LOOMWRIGHT_PROJECTS_DIR", std::nullopt);
  ScopedEnv home_env("HOME", home.string());
  const fs::path wt = common::paths::session_dir("p1", "e1", "s1");
  EXPECT_EQ(wt, home / ".loomwright" / "projects" / "p1" / "executions" / "e1" / "sessions" / "s1");
  ASSERT_TRUE(create(repo_.string(), wt.string(), std::nullopt).has_value());
  worktree::remove(repo_.string(), wt.string(), std::nullopt);
  EXPECT_FALSE(fs::exists(wt));
}

}  // namespace
}  // namespace scheduler::worktree
