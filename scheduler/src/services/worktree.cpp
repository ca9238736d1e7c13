#include "services/worktree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/posix_fd.hpp"
#include "common/storage_paths.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace scheduler::worktree {

namespace fs = std::filesystem;
using common::posix::Fd;
using common::posix::SpawnSetup;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "scheduler::worktree";
constexpr std::string_view kBranchPrefix = "weftmark/";
constexpr std::size_t kMaxBranchBytes = 100;

// Settings of the repository that would otherwise let it run programs of its own.
constexpr std::array<std::string_view, 4> kHardening = {"-c", "core.fsmonitor=false", "-c",
                                                        "core.hooksPath=/dev/null"};

std::error_code last_error() { return {errno, std::system_category()}; }

GitRunError spawn_failed(const std::error_code& error) {
  return {GitRunError::Kind::SpawnFailed, supervisor::os_error_text(error)};
}

// The argument vector after the program name: the hardening settings, then the
// caller's arguments, with the diff options right after a "diff" subcommand.
std::vector<std::string> full_arguments(std::span<const std::string> args) {
  std::vector<std::string> argv(kHardening.begin(), kHardening.end());
  argv.reserve(argv.size() + args.size() + 2);
  bool subcommand_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    if (subcommand_seen) continue;
    if ((args[i] == "-C" || args[i] == "-c") && i + 1 < args.size()) {
      argv.push_back(args[++i]);
      continue;
    }
    subcommand_seen = true;
    if (args[i] == "diff") {
      argv.emplace_back("--no-ext-diff");
      argv.emplace_back("--no-textconv");
      // Whether a nested repository has changes of its own would be asked of
      // a git run inside it, under that repository's configuration.
      argv.emplace_back("--ignore-submodules=dirty");
    }
  }
  return argv;
}

supervisor::ExitStatus exit_status_of(int wait_status) {
  supervisor::ExitStatus status;
  if (WIFSIGNALED(wait_status)) {
    status.kind = supervisor::ExitStatus::Kind::Signaled;
    status.value = WTERMSIG(wait_status);
    status.core_dumped = WCOREDUMP(wait_status);
  } else {
    status.kind = supervisor::ExitStatus::Kind::Exited;
    status.value = WEXITSTATUS(wait_status);
  }
  return status;
}

// A started git process: its pid (also its process group) and the read ends
// of its output pipes.
struct Running {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

std::expected<Running, GitRunError> spawn(const GitOptions& options, std::span<const std::string> args) {
  Fd out_read, out_write, err_read, err_write;
  if (auto failed = common::posix::make_pipe(out_read, out_write)) return std::unexpected(spawn_failed(failed));
  if (auto failed = common::posix::make_pipe(err_read, err_write)) return std::unexpected(spawn_failed(failed));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Descriptors opened elsewhere without close-on-exec must not reach git.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // A group of its own, so that abandoning a run also ends whatever git started.
  setup.set_attributes(/*own_process_group=*/true);

  const std::vector<std::string> arguments = full_arguments(args);
  const std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The server's environment, with the variables the caller sets in place of
  // any of the same name.
  std::vector<char*> envp;
  char** child_environment = environ;
  if (!options.environment.empty()) {
    auto overridden = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      return std::any_of(options.environment.begin(), options.environment.end(), [&](const std::string& own) {
        return own.size() > name.size() && own.compare(0, name.size(), name) == 0 && own[name.size()] == '=';
      });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!overridden(*entry)) envp.push_back(*entry);
    }
    for (const std::string& own : options.environment) envp.push_back(const_cast<char*>(own.c_str()));
    envp.push_back(nullptr);
    child_environment = envp.data();
  }

  Running running;
  const int rc =
      ::posix_spawnp(&running.pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), child_environment);
  if (rc != 0) {
    return std::unexpected(spawn_failed({rc, std::system_category()}));
  }
  running.out.reset(out_read.release());
  running.err.reset(err_read.release());
  return running;
}

// Kills the process group and reaps the leader (unless it was reaped already).
void kill_and_reap(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  if (reaped) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string timeout_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace

std::expected<GitExit, GitRunError> exec_git(std::span<const std::string> args, const GitOptions& options) {
  auto running = spawn(options, args);
  if (!running) return std::unexpected(std::move(running.error()));
  const pid_t pid = running->pid;

  // Learn of the exit through a process descriptor; without one (old kernels)
  // the exit is polled between reads.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kExitPollMs = 20;

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  std::string out;
  std::string err;
  bool out_open = true;
  bool err_open = true;
  std::optional<int> wait_status;
  std::array<char, 65536> buffer;

  while (out_open || err_open || !wait_status) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        kill_and_reap(pid, wait_status.has_value());
        return std::unexpected(GitRunError{GitRunError::Kind::TimedOut, {}});
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    if (!wait_status && pidfd.get() < 0) wait_ms = wait_ms < 0 ? kExitPollMs : std::min(wait_ms, kExitPollMs);

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(count);
      fds[count++] = {running->out.get(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(count);
      fds[count++] = {running->err.get(), POLLIN, 0};
    }
    if (!wait_status && pidfd.get() >= 0) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; end the run rather than spin.
      const std::error_code poll_error = last_error();
      kill_and_reap(pid, wait_status.has_value());
      return std::unexpected(spawn_failed(poll_error));
    }

    auto drain = [&](int slot, const Fd& fd, std::string& into, bool& open) {
      if (slot < 0 || (fds[static_cast<std::size_t>(slot)].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    drain(out_slot, running->out, out, out_open);
    drain(err_slot, running->err, err, err_open);

    if (options.output_limit && out.size() > *options.output_limit) {
      kill_and_reap(pid, wait_status.has_value());
      out.resize(*options.output_limit);
      GitExit exit;
      exit.stdout_text = support::utf8_lossy(out);
      exit.stderr_text = support::utf8_lossy(err);
      exit.over_limit = true;
      return exit;
    }

    const bool exit_signalled =
        pid_slot >= 0 && (fds[static_cast<std::size_t>(pid_slot)].revents & POLLIN) != 0;
    if (!wait_status && (exit_signalled || pidfd.get() < 0)) {
      int status = 0;
      const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid) {
        wait_status = status;
      } else if (reaped < 0 && errno != EINTR) {
        // Not our child any more (someone else reaped it): nothing to wait for.
        wait_status = 0;
      }
    }
  }

  GitExit exit;
  exit.status = exit_status_of(*wait_status);
  exit.stdout_text = support::utf8_lossy(out);
  exit.stderr_text = support::utf8_lossy(err);
  return exit;
}

Result<GitOutput> run_git(std::string_view dir, std::span<const std::string> args, const GitOptions& options) {
  std::vector<std::string> full;
  full.reserve(args.size() + 2);
  full.emplace_back("-C");
  full.emplace_back(dir);
  full.insert(full.end(), args.begin(), args.end());

  auto run = exec_git(full, options);
  if (!run) {
    if (run.error().kind == GitRunError::Kind::TimedOut) {
      return fail(ApiError::database(
          fmt::format("git command timed out after {}", timeout_text(options.timeout.value_or(kGitTimeout)))));
    }
    return fail(ApiError::database(fmt::format("failed to run git: {}", run.error().os_error)));
  }
  if (!run->over_limit && !run->succeeded()) {
    return fail(ApiError::validation_failed(std::string(support::trim_unicode_space(run->stderr_text))));
  }
  return GitOutput{std::move(run->stdout_text), run->over_limit};
}

Result<GitOutput> run_git(std::string_view dir, std::initializer_list<std::string_view> args,
                          const GitOptions& options) {
  std::vector<std::string> owned(args.begin(), args.end());
  return run_git(dir, std::span<const std::string>(owned), options);
}

namespace {

// What the isolated common directory leads to in the repository's own. Its
// config file, and with it hooks, is deliberately not among them.
constexpr std::array<std::string_view, 7> kSharedEntries = {"objects", "refs",      "packed-refs", "logs",
                                                            "info",    "worktrees", "shallow"};

ApiError isolation_failed(std::string_view reason) {
  return ApiError::database(fmt::format("cannot prepare an isolated git directory: {}", reason));
}

}  // namespace

Result<IsolatedView> IsolatedView::open(std::string_view dir, const GitOptions& options) {
  // Reading these paths starts no program, whatever the repository's configuration.
  auto found = run_git(dir,
                       {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir",
                        "--show-toplevel", "--show-object-format"},
                       options);
  if (!found) return fail(std::move(found).error());
  std::vector<std::string> lines;
  std::string_view rest = found->stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.size() != 4 || lines[0].empty() || lines[1].empty() || lines[2].empty()) {
    return fail(isolation_failed(fmt::format("unexpected answer of git rev-parse: {}", found->stdout_text)));
  }
  const std::string& common = lines[1];
  const std::string& object_format = lines[3];

  std::string pattern = (fs::temp_directory_path() / "loomwright-git-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(isolation_failed(supervisor::os_error_text(last_error())));
  IsolatedView view;
  view.private_dir_ = pattern;
  view.git_dir_ = lines[0];
  view.work_tree_ = lines[2];

  for (std::string_view entry : kSharedEntries) {
    std::error_code ec;
    fs::create_symlink(fs::path(common) / entry, view.private_dir_ / entry, ec);
    if (ec) return fail(isolation_failed(supervisor::os_error_text(ec)));
  }
  // Only the format: anything more is a setting the repository could use to
  // name a program.
  std::string config = "[core]\n\trepositoryformatversion = 0\n";
  if (object_format != "sha1") {
    config = fmt::format("[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = {}\n",
                         object_format);
  }
  {
    std::ofstream out(view.private_dir_ / "config", std::ios::binary);
    out << config;
    if (!out.flush()) return fail(isolation_failed("cannot write the config file"));
  }
  return view;
}

IsolatedView::IsolatedView(IsolatedView&& other) noexcept
    : private_dir_(std::exchange(other.private_dir_, {})),
      git_dir_(std::move(other.git_dir_)),
      work_tree_(std::move(other.work_tree_)),
      index_file_(std::exchange(other.index_file_, std::nullopt)) {}

IsolatedView::~IsolatedView() {
  if (private_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(private_dir_, ec);  // symbolic links are removed, never followed
}

GitOptions IsolatedView::options(GitOptions base) const {
  base.environment.push_back("GIT_DIR=" + git_dir_);
  base.environment.push_back("GIT_COMMON_DIR=" + private_dir_.string());
  base.environment.push_back("GIT_WORK_TREE=" + work_tree_);
  base.environment.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  base.environment.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  if (index_file_) base.environment.push_back("GIT_INDEX_FILE=" + *index_file_);
  return base;
}

Result<void> IsolatedView::add_new_files_to_private_index(const GitOptions& options) {
  const fs::path copy = private_dir_ / "index";
  std::error_code ec;
  fs::copy_file(fs::path(git_dir_) / "index", copy, fs::copy_options::overwrite_existing, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(ApiError::database(fmt::format("cannot copy the index: {}", supervisor::os_error_text(ec))));
  }
  index_file_ = copy.string();

  // Listed first and then added by name: "add --all" would also ask every
  // nested repository whether it has changes, by running git inside it.
  auto listed = run_git(work_tree_, {"ls-files", "-z", "--others", "--exclude-standard"}, this->options(options));
  if (!listed) return fail(std::move(listed).error());
  if (listed->stdout_text.empty()) return {};
  const fs::path list = private_dir_ / "new-files";
  {
    std::ofstream out(list, std::ios::binary);
    out << listed->stdout_text;
    if (!out.flush()) return fail(ApiError::database("cannot write the list of new files"));
  }
  GitOptions literal = this->options(options);
  literal.environment.emplace_back("GIT_LITERAL_PATHSPECS=1");
  auto added = run_git(work_tree_,
                       {"add", "--intent-to-add", "--pathspec-from-file=" + list.string(), "--pathspec-file-nul"},
                       literal);
  if (!added) return fail(std::move(added).error());
  return {};
}

std::string branch_ref(std::string_view short_name) {
  std::string ref(kBranchPrefix);
  ref += short_name;
  return ref;
}

Result<void> validate_branch_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxBranchBytes) {
    return fail(ApiError::validation_failed("branch name must be 1-100 characters"));
  }
  if (name.front() == '-') return fail(ApiError::validation_failed("branch name must not start with '-'"));
  if (name.find("..") != std::string_view::npos) {
    return fail(ApiError::validation_failed("branch name must not contain '..'"));
  }
  const bool allowed = std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == '.' || c == '_';
  });
  if (!allowed) return fail(ApiError::validation_failed("branch name contains invalid characters"));
  return {};
}

namespace {

// Whether `inner` lies strictly below `outer` (both canonical).
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty element of a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

// The entry a recursive delete of `path` would remove, resolved so that the
// checks and the delete see the same thing: the parent's real location, and
// the last element itself (a symbolic link there is the link, which
// remove_all deletes without following). Nothing when there is no entry.
std::expected<std::optional<fs::path>, std::string> entry_to_delete(
    std::string_view path, std::span<const std::string> protected_dirs) {
  if (path.empty()) return std::unexpected(std::string("empty path"));
  const fs::path given(path);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(given, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<fs::path>();
  if (ec) return std::unexpected(fmt::format("cannot inspect {}: {}", path, supervisor::os_error_text(ec)));

  fs::path entry;
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..") {
    entry = fs::canonical(given, ec);
  } else {
    const fs::path parent = given.has_parent_path() ? given.parent_path() : fs::path(".");
    entry = fs::canonical(parent, ec) / name;
  }
  if (ec) return std::unexpected(fmt::format("cannot resolve {}: {}", path, supervisor::os_error_text(ec)));

  const fs::path projects = common::paths::projects_dir();
  if (projects.empty()) return std::unexpected(std::string("the projects directory is not set"));
  const fs::path root = fs::canonical(projects, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot resolve the projects directory {}: {}", projects.string(),
                                       supervisor::os_error_text(ec)));
  }
  if (!strictly_below(entry, root)) {
    return std::unexpected(
        fmt::format("{} is not inside the projects directory {}", entry.string(), root.string()));
  }
  for (const std::string& dir : protected_dirs) {
    if (dir.empty()) continue;
    std::error_code dir_ec;
    const fs::path project = fs::canonical(dir, dir_ec);
    if (dir_ec) continue;  // a project directory that is gone cannot be harmed
    if (project == entry || strictly_below(project, entry)) {
      return std::unexpected(fmt::format("{} holds the project directory {}", entry.string(), project.string()));
    }
  }
  return std::optional<fs::path>(std::move(entry));
}

}  // namespace

std::optional<std::string> removal_refused(std::string_view path, std::span<const std::string> protected_dirs) {
  auto entry = entry_to_delete(path, protected_dirs);
  if (!entry) return std::move(entry.error());
  return std::nullopt;
}

std::optional<std::string> remove_directory(std::string_view path, std::span<const std::string> protected_dirs) {
  auto entry = entry_to_delete(path, protected_dirs);
  if (!entry) {
    log::warn(kTarget, "refusing to delete a worktree directory", {{"path", path}, {"reason", entry.error()}});
    return std::move(entry.error());
  }
  if (!*entry) return std::nullopt;
  std::error_code ec;
  fs::remove_all(**entry, ec);
  if (ec) return fmt::format("cannot delete {}: {}", (*entry)->string(), supervisor::os_error_text(ec));
  return std::nullopt;
}

Result<std::string> create(std::string_view repository_path, std::string_view worktree_path,
                           const std::optional<std::string>& branch) {
  // Creation runs inside the request that starts an execution; a checkout of a
  // large repository may take long, so it gets no time limit.
  GitOptions unlimited;
  unlimited.timeout.reset();

  const fs::path target(worktree_path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return fail(ApiError::database(
          fmt::format("create worktree parent directory failed: {}", supervisor::os_error_text(ec))));
    }
  }

  const std::string repository(repository_path);
  if (fs::exists(target, ec)) {
    // A leftover of an earlier attempt; git refuses to add over it.
    const std::array<std::string, 1> protect{repository};
    remove_directory(worktree_path, protect);
    (void)run_git(repository_path, {"worktree", "prune"}, unlimited);
  }

  // Git registers the worktree (and makes the branch) in the repository itself;
  // the files are written afterwards in an isolated view, where no filter of
  // the repository can run.
  std::vector<std::string> add = {"-C", repository, "worktree", "add", "--no-checkout"};
  if (branch) {
    add.emplace_back("-b");
    add.push_back(branch_ref(*branch));
  } else {
    add.emplace_back("--detach");
  }
  add.emplace_back(worktree_path);
  auto added = exec_git(add, unlimited);
  if (!added) return fail(ApiError::database(fmt::format("failed to run git: {}", added.error().os_error)));
  if (!added->succeeded()) {
    return fail(ApiError::database(fmt::format("git worktree add failed (exit {}): stderr={} stdout={}",
                                               supervisor::describe(added->status), added->stderr_text,
                                               added->stdout_text)));
  }

  auto checked_out = [&]() -> Result<void> {
    auto view = IsolatedView::open(worktree_path, unlimited);
    if (!view) return fail(std::move(view).error());
    auto reset = run_git(worktree_path, {"reset", "-q", "--hard", "--no-recurse-submodules"}, view->options(unlimited));
    if (!reset) return fail(std::move(reset).error());
    return {};
  }();
  if (!checked_out) {
    remove(repository, worktree_path, branch);
    return fail(ApiError::database(fmt::format("git worktree checkout failed: {}", checked_out.error().message())));
  }

  const std::vector<std::string> rev_parse = {"-C", std::string(worktree_path), "rev-parse", "HEAD"};
  auto head = exec_git(rev_parse, unlimited);
  if (!head) return fail(ApiError::database(fmt::format("failed to get worktree HEAD: {}", head.error().os_error)));
  if (!head->succeeded()) {
    remove(repository, worktree_path, branch);
    return fail(ApiError::database(fmt::format("git rev-parse HEAD failed in worktree: {}", head->stderr_text)));
  }
  return std::string(support::trim_unicode_space(head->stdout_text));
}

void remove(const std::optional<std::string>& repository_path, std::string_view worktree_path,
            const std::optional<std::string>& branch) {
  if (repository_path) {
    (void)run_git(*repository_path, {"worktree", "remove", "--force", worktree_path});
    (void)run_git(*repository_path, {"worktree", "prune"});
    if (branch) (void)run_git(*repository_path, {"branch", "-D", branch_ref(*branch)});
  }
  std::vector<std::string> protect;
  if (repository_path) protect.push_back(*repository_path);
  remove_directory(worktree_path, protect);
}

}  // namespace scheduler::worktree
