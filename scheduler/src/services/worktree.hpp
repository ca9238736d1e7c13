#pragma once

// Git for sessions: a runner for single `git` commands, and the git worktrees
// that give a session a checkout of its own under the projects directory
// (common::paths::session_dir).
//
// Every function here blocks until git has finished; callers on the event loop
// run them through support::run_git_work, never on the pool that the database
// uses. The files that the server reads itself in a repository, a git
// directory or a checkout are read through support::read_regular_file.
//
// Git never runs through a shell: the program gets its arguments as they are.
// Every run is also given "-c core.fsmonitor=false -c core.hooksPath=/dev/null",
// and a "diff" command "--no-ext-diff --no-textconv --ignore-submodules=dirty",
// so a repository's own configuration cannot make the server run hooks or
// external diff tools, and no git runs inside a nested repository.
// Standard input is /dev/null (git never waits on a prompt); git runs in a
// process group of its own, which is killed as a whole when a run is abandoned,
// and under a time limit and a memory limit, whatever the files it reads hold.
//
// Those settings cannot switch off the content filters (clean, smudge,
// process) that a repository defines under names of its own choosing and
// selects through its attributes. So every command that reads or writes the
// files of a checkout (the checkout of a new worktree, diffs, the listing of
// new files) runs in an IsolatedView: git then reads no configuration of the
// repository, the system or the user at all, and no filter exists. Commands
// that touch only refs and worktree registrations (worktree add without a
// checkout, worktree remove --force, prune, branch -D, rev-parse) run on the
// repository itself, where they start no program of the repository's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix_fd.hpp"
#include "supervisor/process.hpp"
#include "support/error.hpp"

namespace scheduler::worktree {

// The limit of every git command that the operator's requests run.
inline constexpr std::chrono::seconds kGitTimeout{10};
// The limit of each git command that creates a worktree: a checkout of a
// large repository may legitimately take long, but not for ever.
inline constexpr std::chrono::minutes kCreateTimeout{10};

// The error text of a run that the server's stop ended (stop_git_runs).
inline constexpr std::string_view kStoppedText = "git command stopped: the server is shutting down";

// The most bytes of standard output that a git run may write unless its
// caller needs more: a ref, a path or a short listing.
inline constexpr std::size_t kOutputLimit = 1'048'576;
// The limit of a listing of files (a diff's counts and statuses, the new
// files of a checkout): room for a quarter of a million paths.
inline constexpr std::size_t kListingLimit = 8 * kOutputLimit;
// The most bytes of standard error kept: it only ever becomes an error text.
inline constexpr std::size_t kErrorOutputLimit = 65'536;

// The most data a git run may hold: its heap and other private writable
// memory (a data-segment limit; RLIMIT_DATA counts those since Linux 4.7). A
// file that git reads whole (HEAD, a ref, packed-refs, a config file) may be
// of any size, and checking its size first cannot help, since the session
// can swap it afterwards. Packs and the index, which git maps read-only, do
// not count, so a large repository's objects stay within reach; its parsed
// index and diff queues take a fraction of this.
inline constexpr std::uint64_t kGitMemoryLimit = std::uint64_t{1} << 30;

struct GitOptions {
  // How long the whole run (start, output, exit) may take; at the limit git is
  // killed and reaped. Nothing: no limit.
  std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(kGitTimeout);
  // The most bytes of standard output to read. Once git writes more it is
  // killed and the run ends with `over_limit`, which run_git answers with
  // Database "git output passed its limit of {n} bytes" unless `cut_at_limit`.
  // Every run has a limit: whatever a repository holds, no read of it fills
  // the server's memory.
  std::size_t output_limit = kOutputLimit;
  // Output past the limit is no failure: the run ends with `over_limit` and
  // the first output_limit bytes.
  bool cut_at_limit = false;
  // Receives standard output chunk by chunk as git writes it; nothing is
  // collected then and output_limit does not apply. For output of any size
  // that the receiver reads as it comes, keeping a bounded part
  // (RecordReader); the time limit bounds the run.
  std::function<void(std::string_view)> on_output;
  // The program to run, found on the search path when it has no slash.
  std::filesystem::path program = "git";
  // Variables ("NAME=value") added to the server's environment, whose GIT_*
  // variables never reach git.
  std::vector<std::string> environment;
  // Standard output as git wrote it, bytes unchanged (else decoded as UTF-8).
  bool keep_bytes = false;
  // A file to read as standard input (else /dev/null).
  std::optional<std::filesystem::path> stdin_file;
  // The most data git may hold (see kGitMemoryLimit); a run that passes it
  // fails with run_git's "git ran out of its memory limit of {n} bytes".
  std::uint64_t memory_limit = kGitMemoryLimit;
};

// A git process that ran to its end (or past the output limit).
struct GitExit {
  supervisor::ExitStatus status;
  std::string stdout_text;  // UTF-8, invalid bytes replaced by U+FFFD (or bytes: keep_bytes); untrimmed
  std::string stderr_text;  // likewise, its first kErrorOutputLimit bytes
  // Standard output passed GitOptions::output_limit: git was killed,
  // `stdout_text` holds the first output_limit bytes and `status` is not looked at.
  bool over_limit = false;

  // Ended by itself with status 0 (a run cut at its output limit did not).
  bool succeeded() const {
    return !over_limit && status.kind == supervisor::ExitStatus::Kind::Exited && status.value == 0;
  }
  // Failed because an allocation failed: at GitOptions::memory_limit, as
  // git's own message says.
  bool out_of_memory() const;
};

// A git process that could not be started, ran past its time limit, or was
// ended by the server's stop.
struct GitRunError {
  enum class Kind { SpawnFailed, TimedOut, Stopped };
  Kind kind;
  std::string os_error;  // SpawnFailed: "No such file or directory (os error 2)"
};

// Runs `git -c core.fsmonitor=false -c core.hooksPath=/dev/null -c
// protocol.allow=never <args...>` and collects its output. The caller puts
// "-C", dir first when it wants one. Git runs with no GIT_* variable of the
// server's environment and GIT_ALLOW_PROTOCOL empty, so it reaches no remote
// and starts no transport (not even the fetch of a partial clone's missing
// object); it runs under a guard that ends its whole process group when the
// run ends or the server does, however the server ends.
std::expected<GitExit, GitRunError> exec_git(std::span<const std::string> args, const GitOptions& options = {});

// Ends the git runs in progress (their groups are killed, they fail with
// Kind::Stopped) and refuses every later one: the server is stopping, and no
// request may keep it waiting on git.
void stop_git_runs();

// Removes what killed servers of this user left in the temporary directory:
// private directories of IsolatedView that no live process holds. Never
// touches another user's entries, symbolic links, or a directory that a
// running server (this one included) still uses; a directory without the
// lock's marker (made by a server of an earlier version, which took no lock)
// goes only once it is ten minutes old. Returns how many went.
std::size_t clear_leftover_views();

// What a successful run_git returns.
struct GitOutput {
  std::string stdout_text;  // decoded as in GitExit, not trimmed (keeps git's final newline)
  bool over_limit = false;  // as in GitExit (only with GitOptions::cut_at_limit)
};

// Runs `git -C <dir> <args...>` (hardened as above) and maps the outcome:
//   cannot start      Database "failed to run git: {os error}"
//   time limit        Database "git command timed out after 10s" (the limit in seconds)
//   memory limit      Database "git ran out of its memory limit of {n} bytes"
//   server stopping   Database kStoppedText
//   output too long   Database "git output passed its limit of {n} bytes"
//                     (unless GitOptions::cut_at_limit)
//   non-zero exit     ValidationFailed with git's standard error, trimmed
//   (or a signal)
//   otherwise         its standard output.
Result<GitOutput> run_git(std::string_view dir, std::span<const std::string> args,
                          const GitOptions& options = {});
Result<GitOutput> run_git(std::string_view dir, std::initializer_list<std::string_view> args,
                          const GitOptions& options = {});

// Reads git output made of records, each ended by `end` and split into at
// most `fields` fields at the first separators (the last field keeps any
// further ones), as git writes it (GitOptions::on_output). A field keeps at
// most `field_limit` bytes and is marked cut past them, so output of any size
// costs bounded memory.
class RecordReader {
 public:
  struct Field {
    std::string bytes;
    bool cut = false;
  };
  using Each = std::function<void(std::span<const Field>)>;

  RecordReader(char end, char separator, std::size_t fields, std::size_t field_limit, Each each);

  void feed(std::string_view chunk);
  // Hands on the last record when the output did not end with `end`.
  void finish();

 private:
  void hand_on();

  char end_;
  char separator_;
  std::size_t fields_;
  std::size_t field_limit_;
  Each each_;
  std::vector<Field> current_;  // the record read so far; never empty
};

// The new files that add_new_files_to_private_index left out.
struct NewFiles {
  // Names (bytes as git listed them) of new files the server cannot read.
  std::vector<std::string> unreadable;
  // Names of new files that git refuses to enter into an index: names that
  // some file system takes for ".git" (".git.", ".GIT", "git~1", ...).
  std::vector<std::string> refused;
  // Whether more were left out than these lists keep (they hold at most
  // kLeftOutBytes of names, however many such files a checkout holds).
  bool more_left_out = false;

  static constexpr std::size_t kLeftOutBytes = 1 << 20;

  // Keeps `name` in `into` while the lists have room.
  void leave_out(std::vector<std::string>& into, std::string_view name) {
    if (kept_bytes_ + name.size() > kLeftOutBytes) {
      more_left_out = true;
      return;
    }
    kept_bytes_ += name.size();
    into.emplace_back(name);
  }

 private:
  std::size_t kept_bytes_ = 0;
};

// A checkout as git sees it without any configuration: a git directory of the
// checkout (its HEAD and index) and work tree, with a private common
// directory whose config file holds only the repository's format (and that
// no index is split), and whose
// objects, refs, reflogs, info and worktree registrations lead to the
// repository's own. Neither the system's nor the user's configuration is read
// either. The private directory is deleted with the view, and locked while
// the view lives (clear_leftover_views).
//
// Not for ref deletions: a rewrite of packed-refs would land in the private
// directory, not in the repository.
class IsolatedView {
 public:
  // The view of the checkout that `dir` lies in (a directory that the caller
  // named, with no registration of the server's): its git directory as git
  // finds it, its work tree the nearest directory from `dir` upwards that
  // holds ".git" (never what the repository's configuration says). Failures
  // as run_git (a directory outside any work tree: ValidationFailed with
  // git's message), or Database "cannot prepare an isolated git directory: {reason}".
  static Result<IsolatedView> open(std::string_view dir, const GitOptions& options = {});

  // The view of a worktree that the server made in `repository`: the git
  // directory registered for it there (<common dir>/worktrees/<name>, whose
  // "gitdir" names `worktree_path`/.git) and `worktree_path` as the work tree.
  // What the checkout's own .git file names is never read; it must still lead
  // to that registration. Failures as open, and Conflict:
  //   "the worktree is not registered in the project's repository"
  //   "the worktree's registration in the project's repository cannot be read: {reason}"
  //    (the registration named after the checkout holds no regular "gitdir"
  //    file of bounded size, and no other names the checkout)
  //   "the worktree's .git file no longer points to the git directory registered
  //    for it in the project's repository"
  static Result<IsolatedView> of_worktree(std::string_view repository, std::string_view worktree_path,
                                          const GitOptions& options = {});

  IsolatedView(IsolatedView&& other) noexcept;
  IsolatedView& operator=(IsolatedView&&) = delete;
  IsolatedView(const IsolatedView&) = delete;
  IsolatedView& operator=(const IsolatedView&) = delete;
  ~IsolatedView();

  // `base` with the environment of a run inside the view.
  GitOptions options(GitOptions base = {}) const;

  // The work tree of the view.
  const std::string& work_tree() const { return work_tree_; }

  // Switches the view to a private copy of the checkout's index (an empty one
  // when the checkout has none), self-contained: a split index is copied with
  // its shared part and written whole, so no later read reaches a file of the
  // checkout's git directory (private_index::copy_self_contained). Then
  // enters there every file that is neither tracked nor ignored, so that
  // diffs show new files like any other change (as intended additions would)
  // while the checkout's own index stays as it is. A new file that the server
  // cannot read, or whose name git refuses, is left out and named in the
  // result. An entry of the checkout's index whose name leads outside the
  // work tree (an absolute name, a "..", "." or ".git" component, a
  // directory on the way that is a symbolic link) is left out of the copy:
  // git would read whatever file such a name leads to. Failures as run_git,
  // or Conflict "cannot copy the index: {reason}" (the checkout's index or
  // its shared part is no regular file of bounded size), or Database "cannot copy the index:
  // {reason}" / "cannot write the list of new files" / "cannot write the
  // entries of the index".
  Result<NewFiles> add_new_files_to_private_index(const GitOptions& options = {});

 private:
  IsolatedView() = default;
  static Result<IsolatedView> build(std::string git_dir, std::string common_dir, std::string work_tree,
                                    std::string object_format);

  std::filesystem::path private_dir_;  // deleted with the view
  common::posix::Fd lock_;             // held on private_dir_ while the view lives
  std::string git_dir_;
  std::string work_tree_;
  std::string object_format_;
  std::optional<std::string> index_file_;
};

// The full git branch of a session's short branch name: "weftmark/{name}".
std::string branch_ref(std::string_view short_name);

// Checks a short branch name; the first rule broken gives ValidationFailed:
//   1 to 100 bytes          "branch name must be 1-100 characters"
//   not starting with '-'   "branch name must not start with '-'"
//   no ".."                 "branch name must not contain '..'"
//   only ASCII letters, digits, '-', '/', '.', '_'
//                           "branch name contains invalid characters"
Result<void> validate_branch_name(std::string_view name);

// Makes a worktree of the repository at `worktree_path`: on a new branch
// "weftmark/{branch}" when a branch is given, detached at the repository's
// HEAD otherwise. Creates the path's missing parents; a leftover entry at the
// path is deleted (when removal_refused allows it) and the repository's worktree list
// pruned first. The files are checked out in an IsolatedView, so no filter of
// the repository runs. Returns the commit the new worktree's HEAD points at.
// Failures (all Database):
//   "create worktree parent directory failed: {os error}"
//   "failed to run git: {os error}"
//   "git worktree add failed (exit {status}): stderr={} stdout={}"  nothing cleaned up
//   "git worktree checkout failed: {reason}"                       the worktree is removed again
//   "failed to get worktree HEAD: {os error}"                        the worktree stays
//   "git rev-parse HEAD failed in worktree: {stderr}"               the worktree is removed again
// Every git run here has the limit kCreateTimeout (its failure reads "git
// command timed out after 10m"): checking out a large repository may
// legitimately take long. The files are checked out, and HEAD read, in the
// view of the worktree's registration (IsolatedView::of_worktree).
Result<std::string> create(std::string_view repository_path, std::string_view worktree_path,
                           const std::optional<std::string>& branch);

// Undoes create, every step best effort: with a repository, "worktree remove
// --force", "worktree prune" and, with a branch, "branch -D weftmark/{branch}";
// then deletes the path recursively, but only when removal_refused allows it
// (a refusal is logged at WARN). Never fails.
void remove(const std::optional<std::string>& repository_path, std::string_view worktree_path,
            const std::optional<std::string>& branch);

// Whether the entry at `path` may be deleted recursively: the entry itself
// (its parent resolved, a symbolic link at the path taken as the link) must lie
// strictly below the canonical projects directory (common::paths::projects_dir,
// which must be set to something), and must be neither one of `protected_dirs`
// (project directories) nor an ancestor of one. Nothing when it may, else the
// reason. A path that does not exist may be "deleted" (there is nothing to do).
std::optional<std::string> removal_refused(std::string_view path,
                                           std::span<const std::string> protected_dirs = {});

// Deletes the entry at `path` with everything below it when removal_refused
// allows it (nothing else is touched). Returns the refusal or the failure
// text, nothing on success (also when there was nothing to delete).
std::optional<std::string> remove_directory(std::string_view path,
                                            std::span<const std::string> protected_dirs = {});

}  // namespace scheduler::worktree
