#include "services/worktree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/posix_fd.hpp"
#include "common/process.hpp"
#include "common/storage_paths.hpp"
#include "services/private_index.hpp"
#include "support/log.hpp"
#include "support/regular_file.hpp"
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

// Settings of the repository that would otherwise let it run programs of its
// own, or reach a remote (a partial clone fetches what it lacks).
constexpr std::array<std::string_view, 6> kHardening = {"-c", "core.fsmonitor=false", "-c",
                                                        "core.hooksPath=/dev/null", "-c", "protocol.allow=never"};

// Set for every run: an empty list of allowed transports. Unlike the setting
// above, a repository's protocol.<name>.allow cannot widen it, and it reaches
// the fetch that git starts by itself for a missing object of a partial clone.
constexpr std::string_view kNoTransport = "GIT_ALLOW_PROTOCOL=";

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

// The end of every git run once the server stops: an eventfd that turns
// readable then, watched by every run in progress.
class RunStop {
 public:
  static RunStop& instance() {
    static RunStop* stop = new RunStop();  // never destroyed: runs may outlive static teardown
    return *stop;
  }
  void trigger() {
    stopped_.store(true, std::memory_order_release);
    if (fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
  }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  RunStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  std::atomic<bool> stopped_{false};
  const int fd_;
};

// The program's path: as given when it names a directory, else the first
// executable file of that name on the search path.
std::expected<std::string, std::error_code> resolve_program(const fs::path& program) {
  const std::string name = program.string();
  if (name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::error_code(ENOENT, std::system_category()));
}

// The server's environment without any GIT_* variable (they would point git
// at another repository, configuration or program), with the caller's
// variables and the empty transport list added.
std::vector<std::string> run_environment(const GitOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GIT_")) continue;
    const std::string_view name = text.substr(0, text.find('='));
    const bool overridden = std::any_of(options.environment.begin(), options.environment.end(), [&](const std::string& own) {
      return own.size() > name.size() && own.compare(0, name.size(), name) == 0 && own[name.size()] == '=';
    });
    if (!overridden) env.emplace_back(text);
  }
  for (const std::string& own : options.environment) {
    if (!own.starts_with("GIT_ALLOW_PROTOCOL=")) env.push_back(own);
  }
  env.emplace_back(kNoTransport);
  return env;
}

// A started git process: its pid (also its process group, led by a guard that
// ends the group with the run or with the server) and the read ends of its
// output pipes.
struct Running {
  pid_t pid = -1;
  Fd out;
  Fd err;
  Fd guard_link;
};

std::expected<Running, GitRunError> spawn(const GitOptions& options, std::span<const std::string> args) {
  auto program = resolve_program(options.program);
  if (!program) return std::unexpected(spawn_failed(program.error()));

  Fd out_read, out_write, err_read, err_write;
  if (auto failed = common::posix::make_pipe(out_read, out_write)) return std::unexpected(spawn_failed(failed));
  if (auto failed = common::posix::make_pipe(err_read, err_write)) return std::unexpected(spawn_failed(failed));
  const std::string input = options.stdin_file ? options.stdin_file->string() : std::string("/dev/null");
  Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(spawn_failed(last_error()));
  if (in.get() <= STDERR_FILENO) {
    // dup2 onto itself would keep close-on-exec: move it clear of 0 to 2.
    Fd moved(::fcntl(in.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (moved.get() < 0) return std::unexpected(spawn_failed(last_error()));
    in.reset(moved.release());
  }

  supervisor::SpawnRequest request;
  request.program = *program;
  request.args = full_arguments(args);
  request.env = run_environment(options);
  // A group of its own under a guard, so that abandoning a run ends whatever
  // git started, and nothing of it outlives the server, however it ends: the
  // guard ends the group when the server's end of its link closes. (A
  // parent-death signal would end the guard before it could.)
  request.own_process_group = true;
  request.guard_group = true;
  request.data_limit = options.memory_limit;
  auto started = common::process::start_process(request, in.get(), out_write.get(), err_write.get());
  if (!started) return std::unexpected(spawn_failed(started.error()));

  Running running;
  running.pid = started->pid;
  running.out.reset(out_read.release());
  running.err.reset(err_read.release());
  running.guard_link.reset(started->guard_link.release());
  return running;
}

// Kills the process group and reaps the leader (unless it was reaped already).
void kill_and_reap(pid_t pid, bool reaped) {
  if (reaped) return;  // the group may be gone and its id reused
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Appends what of `chunk` fits below `limit`: the rest is read and dropped,
// so git never waits on a full pipe.
void keep_first(std::string& into, std::string_view chunk, std::size_t limit) {
  if (into.size() < limit) into.append(chunk.substr(0, limit - into.size()));
}

std::string timeout_text(std::chrono::milliseconds limit) {
  if (limit.count() % 60'000 == 0 && limit.count() >= 60'000) return fmt::format("{}m", limit.count() / 60'000);
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

ApiError run_failure(const GitRunError& error, const GitOptions& options) {
  switch (error.kind) {
    case GitRunError::Kind::TimedOut:
      return ApiError::database(
          fmt::format("git command timed out after {}", timeout_text(options.timeout.value_or(kGitTimeout))));
    case GitRunError::Kind::Stopped: return ApiError::database(std::string(kStoppedText));
    case GitRunError::Kind::SpawnFailed: break;
  }
  return ApiError::database(fmt::format("failed to run git: {}", error.os_error));
}

}  // namespace

void stop_git_runs() { RunStop::instance().trigger(); }

bool GitExit::out_of_memory() const {
  if (succeeded() || over_limit) return false;
  // Git's own words when an allocation fails ("Out of memory, malloc
  // failed", "Out of memory? mmap failed"), and the system's, which git
  // passes on when a call it makes runs out.
  return stderr_text.find("Out of memory") != std::string::npos ||
         stderr_text.find("Cannot allocate memory") != std::string::npos;
}

std::expected<GitExit, GitRunError> exec_git(std::span<const std::string> args, const GitOptions& options) {
  RunStop& stop = RunStop::instance();
  if (stop.stopped()) return std::unexpected(GitRunError{GitRunError::Kind::Stopped, {}});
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
  // One byte past the limit tells output that passes it from output that ends there.
  const std::size_t out_keep = options.output_limit + (options.output_limit < SIZE_MAX ? 1 : 0);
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

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1, stop_slot = -1;
    if (stop.fd() >= 0) {
      stop_slot = static_cast<int>(count);
      fds[count++] = {stop.fd(), POLLIN, 0};
    } else if (stop.stopped()) {
      kill_and_reap(pid, wait_status.has_value());
      return std::unexpected(GitRunError{GitRunError::Kind::Stopped, {}});
    }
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

    if (stop_slot >= 0 && (fds[static_cast<std::size_t>(stop_slot)].revents & POLLIN) != 0) {
      kill_and_reap(pid, wait_status.has_value());
      return std::unexpected(GitRunError{GitRunError::Kind::Stopped, {}});
    }

    auto drain = [&](int slot, const Fd& fd, bool& open, auto&& take) {
      if (slot < 0 || (fds[static_cast<std::size_t>(slot)].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    drain(out_slot, running->out, out_open, [&](std::string_view chunk) {
      if (options.on_output) {
        options.on_output(chunk);
      } else {
        keep_first(out, chunk, out_keep);
      }
    });
    drain(err_slot, running->err, err_open, [&](std::string_view chunk) { keep_first(err, chunk, kErrorOutputLimit); });

    if (!options.on_output && out.size() > options.output_limit) {
      kill_and_reap(pid, wait_status.has_value());
      out.resize(options.output_limit);
      GitExit exit;
      exit.stdout_text = options.keep_bytes ? std::move(out) : support::utf8_lossy(out);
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
  exit.stdout_text = options.keep_bytes ? std::move(out) : support::utf8_lossy(out);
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
  if (!run) return fail(run_failure(run.error(), options));
  if (run->over_limit && !options.cut_at_limit) {
    return fail(ApiError::database(fmt::format("git output passed its limit of {} bytes", options.output_limit)));
  }
  if (run->out_of_memory()) {
    return fail(ApiError::database(fmt::format("git ran out of its memory limit of {} bytes", options.memory_limit)));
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

RecordReader::RecordReader(char end, char separator, std::size_t fields, std::size_t field_limit, Each each)
    : end_(end), separator_(separator), fields_(fields), field_limit_(field_limit), each_(std::move(each)) {
  current_.emplace_back();
}

void RecordReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    // A separator counts only while the record may have more fields.
    const char stops[2] = {end_, separator_};
    const std::size_t at =
        current_.size() < fields_ ? chunk.find_first_of(std::string_view(stops, 2)) : chunk.find(end_);
    Field& field = current_.back();
    const std::string_view text = chunk.substr(0, at);
    if (field.bytes.size() + text.size() > field_limit_) field.cut = true;
    if (field.bytes.size() < field_limit_) field.bytes.append(text.substr(0, field_limit_ - field.bytes.size()));
    if (at == std::string_view::npos) return;
    if (chunk[at] == end_) {
      hand_on();
    } else {
      current_.emplace_back();
    }
    chunk.remove_prefix(at + 1);
  }
}

void RecordReader::finish() {
  if (current_.size() > 1 || !current_.front().bytes.empty() || current_.front().cut) hand_on();
}

void RecordReader::hand_on() {
  each_(current_);
  current_.clear();
  current_.emplace_back();
}

namespace {

// What the isolated common directory leads to in the repository's own. Its
// config file, and with it hooks, is deliberately not among them.
constexpr std::array<std::string_view, 7> kSharedEntries = {"objects", "refs",      "packed-refs", "logs",
                                                            "info",    "worktrees", "shallow"};

constexpr std::string_view kPrivatePrefix = "loomwright-git-";
constexpr std::string_view kViewMarker = "locked-view";
// How old an unlocked private directory without the marker must be before a
// starting server takes it for a leftover: a server of an earlier version
// takes no lock, and its views live for one request.
constexpr std::chrono::minutes kUnmarkedLeftoverAge{10};
// Far more than a path to a git directory needs.
constexpr std::size_t kSmallFileLimit = 65536;

ApiError isolation_failed(std::string_view reason) {
  return ApiError::database(fmt::format("cannot prepare an isolated git directory: {}", reason));
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// A new private directory in the temporary directory, locked for as long as
// the returned descriptor is open: a starting server clears only the
// directories that nobody holds (clear_leftover_views).
Result<std::pair<fs::path, Fd>> make_private_dir() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(isolation_failed(supervisor::os_error_text(ec)));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (temp / fmt::format("{}XXXXXX", kPrivatePrefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(isolation_failed(supervisor::os_error_text(last_error())));
    Fd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.get() < 0) {
      if (errno == ENOENT) continue;  // cleared by a server starting right now
      return fail(isolation_failed(supervisor::os_error_text(last_error())));
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(isolation_failed(supervisor::os_error_text(last_error())));
    }
    // A starting server may have taken the fresh, not yet locked directory
    // for a leftover and removed it: then start over.
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return fail(isolation_failed(supervisor::os_error_text(last_error())));
    if (st.st_nlink == 0) continue;
    // Says that the lock above guards this directory: one of an older server,
    // which took no lock, is cleared only when it is old.
    Fd marker(::openat(lock.get(), kViewMarker.data(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (marker.get() < 0) return fail(isolation_failed(supervisor::os_error_text(last_error())));
    return std::pair<fs::path, Fd>(fs::path(pattern), std::move(lock));
  }
  return fail(isolation_failed("the temporary directory keeps being cleared"));
}

// A file of a git directory or a checkout, which a session can replace with
// anything: a FIFO, a device or a link is refused, never waited on or followed.
std::expected<std::string, support::FileReadError> read_small_file(const fs::path& path) {
  return support::read_regular_file(path, kSmallFileLimit);
}

std::string_view trim_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether both paths lead to one directory entry. Asked of the kernel in one
// look each: a path that a session wrote may be made to take long to resolve
// one component at a time (links that expand to hundreds of components).
bool same_place(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The most registrations looked at, and the longest time spent on them, when
// the one named after a checkout does not name it: the project's git
// directory may hold any number of entries, whose paths each cost a
// resolution. Far more than a project has worktrees.
constexpr std::size_t kRegistrationsWalked = 10'000;
constexpr std::chrono::seconds kRegistrationWalkTime{5};

// The directory of the checkout that `dir` lies in: the nearest one, from
// `dir` upwards, that holds a ".git" entry. Found without git, so that no
// setting of the repository (core.worktree) can move it elsewhere.
std::optional<std::string> top_level_of(std::string_view dir) {
  std::error_code ec;
  fs::path at = fs::absolute(fs::path(dir), ec);
  if (ec) return std::nullopt;
  at = at.lexically_normal();
  while (true) {
    if (fs::exists(fs::symlink_status(at / ".git", ec))) {
      std::string text = at.string();
      if (text.size() > 1 && text.back() == '/') text.pop_back();
      return text;
    }
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

}  // namespace

std::size_t clear_leftover_views() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return 0;
  std::size_t cleared = 0;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrivatePrefix)) continue;
    struct stat named {};
    if (::lstat(entry.path().c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) {
      continue;
    }
    Fd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) continue;
    // A live view holds its lock until its directory is gone.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat marker {};
    if (::fstatat(dir.get(), kViewMarker.data(), &marker, AT_SYMLINK_NOFOLLOW) != 0) {
      const auto modified = std::chrono::system_clock::from_time_t(named.st_mtim.tv_sec);
      if (std::chrono::system_clock::now() - modified < kUnmarkedLeftoverAge) continue;
    }
    std::error_code removed;
    fs::remove_all(entry.path(), removed);  // symbolic links inside are removed, never followed
    if (!removed) ++cleared;
  }
  if (cleared > 0) {
    log::info(kTarget, "removed private git directories left by an earlier run",
              {{"count", static_cast<std::int64_t>(cleared)}, {"directory", temp.string()}});
  }
  return cleared;
}

Result<IsolatedView> IsolatedView::build(std::string git_dir, std::string common_dir, std::string work_tree,
                                         std::string object_format) {
  auto made = make_private_dir();
  if (!made) return fail(std::move(made).error());
  IsolatedView view;
  view.private_dir_ = std::move(made->first);
  view.lock_.reset(made->second.release());
  view.git_dir_ = std::move(git_dir);
  view.work_tree_ = std::move(work_tree);
  view.object_format_ = std::move(object_format);

  for (std::string_view entry : kSharedEntries) {
    std::error_code ec;
    fs::create_symlink(fs::path(common_dir) / entry, view.private_dir_ / entry, ec);
    if (ec) return fail(isolation_failed(supervisor::os_error_text(ec)));
  }
  // Only the format: anything more is a setting the repository could use to
  // name a program. And no index is ever split again: a split index is read
  // with a shared part from the git directory, which the session writes.
  std::string config = "[core]\n\trepositoryformatversion = 0\n\tsplitIndex = false\n";
  if (view.object_format_ != "sha1") {
    config = fmt::format(
        "[core]\n\trepositoryformatversion = 1\n\tsplitIndex = false\n[extensions]\n\tobjectformat = {}\n",
        view.object_format_);
  }
  {
    std::ofstream out(view.private_dir_ / "config", std::ios::binary);
    out << config;
    if (!out.flush()) return fail(isolation_failed("cannot write the config file"));
  }
  return view;
}

Result<IsolatedView> IsolatedView::open(std::string_view dir, const GitOptions& options) {
  // Reading these paths starts no program, whatever the repository's configuration.
  auto found = run_git(dir,
                       {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir",
                        "--show-object-format"},
                       options);
  if (!found) return fail(std::move(found).error());
  std::vector<std::string> lines = lines_of(found->stdout_text);
  if (lines.size() != 3 || lines[0].empty() || lines[1].empty() || lines[2].empty()) {
    return fail(isolation_failed(fmt::format("unexpected answer of git rev-parse: {}", found->stdout_text)));
  }
  auto top = top_level_of(dir);
  if (!top) return fail(ApiError::validation_failed("not a git repository"));
  return build(std::move(lines[0]), std::move(lines[1]), std::move(*top), std::move(lines[2]));
}

Result<IsolatedView> IsolatedView::of_worktree(std::string_view repository, std::string_view worktree_path,
                                               const GitOptions& options) {
  // The repository's own answer: the worktree's checkout is never asked.
  auto found = run_git(repository, {"rev-parse", "--path-format=absolute", "--git-common-dir", "--show-object-format"},
                       options);
  if (!found) return fail(std::move(found).error());
  std::vector<std::string> lines = lines_of(found->stdout_text);
  if (lines.size() != 2 || lines[0].empty() || lines[1].empty()) {
    return fail(isolation_failed(fmt::format("unexpected answer of git rev-parse: {}", found->stdout_text)));
  }
  const fs::path common(lines[0]);
  const fs::path checkout(worktree_path);

  // The registration whose "gitdir" names this checkout's .git; git names it
  // after the checkout's directory, with a number added on a clash. Another
  // registration that cannot be read is passed over; the one named after the
  // checkout, when it cannot be read, is the likely one and gives the reason.
  std::optional<std::string> unreadable;
  auto names_checkout = [&](const fs::path& admin, bool likely) {
    auto recorded = read_small_file(admin / "gitdir");
    if (!recorded) {
      if (likely && recorded.error().kind != support::FileReadError::Kind::Missing) {
        unreadable = std::move(recorded.error().text);
      }
      return false;
    }
    const fs::path named(std::string(trim_line_end(*recorded)));
    return named.filename() == ".git" && same_place(named.parent_path(), checkout);
  };
  std::optional<fs::path> admin;
  const fs::path registrations = common / "worktrees";
  if (const fs::path guess = registrations / checkout.filename(); names_checkout(guess, true)) {
    admin = guess;
  } else {
    // Bounded: past the bound the request answers as for a checkout that is
    // not registered. The server's stop ends the walk too.
    const auto deadline = Clock::now() + kRegistrationWalkTime;
    std::size_t looked_at = 0;
    std::error_code ec;
    for (fs::directory_iterator entry(registrations, ec), end; !ec && entry != end; entry.increment(ec)) {
      if (RunStop::instance().stopped()) return fail(ApiError::database(std::string(kStoppedText)));
      if (++looked_at > kRegistrationsWalked || Clock::now() > deadline) {
        log::warn(kTarget, "gave up looking for a worktree's registration",
                  {{"worktree", worktree_path},
                   {"registrations", registrations.string()},
                   {"looked_at", static_cast<std::int64_t>(looked_at - 1)}});
        break;
      }
      if (entry->path() != guess && names_checkout(entry->path(), false)) {
        admin = entry->path();
        break;
      }
    }
  }
  if (!admin && unreadable) {
    return fail(ApiError::conflict(
        fmt::format("the worktree's registration in the project's repository cannot be read: {}", *unreadable)));
  }
  if (!admin) return fail(ApiError::conflict("the worktree is not registered in the project's repository"));

  // The checkout's .git must still lead there; what else it names is never read.
  auto pointer = read_small_file(checkout / ".git");
  bool points_there = false;
  if (pointer && trim_line_end(*pointer).starts_with("gitdir: ")) {
    fs::path target(std::string(trim_line_end(*pointer).substr(8)));
    if (target.is_relative()) target = checkout / target;
    points_there = same_place(target, *admin);
  }
  if (!points_there) {
    return fail(ApiError::conflict(
        "the worktree's .git file no longer points to the git directory registered for it in the project's "
        "repository"));
  }
  return build(admin->string(), common.string(), std::string(worktree_path), std::move(lines[1]));
}

IsolatedView::IsolatedView(IsolatedView&& other) noexcept
    : private_dir_(std::exchange(other.private_dir_, {})),
      lock_(std::move(other.lock_)),
      git_dir_(std::move(other.git_dir_)),
      work_tree_(std::move(other.work_tree_)),
      object_format_(std::move(other.object_format_)),
      index_file_(std::exchange(other.index_file_, std::nullopt)) {}

IsolatedView::~IsolatedView() {
  if (private_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(private_dir_, ec);  // symbolic links are removed, never followed
  // The lock goes after the directory, so nobody takes a half-removed one for a leftover.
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

namespace {

// The id of the empty blob, which the entries of new files carry: their
// contents always differ from the recorded (zero) file state, so every diff
// reads them from the checkout, as for an intended addition.
std::string_view empty_blob(std::string_view object_format) {
  if (object_format == "sha256") return "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813";
  return "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
}

// The longest index entry name looked at: no file has a longer path, so an
// entry past it leads nowhere git could read.
constexpr std::size_t kMaxEntryName = 65'536;

bool is_dot_git(std::string_view component) {
  return component.size() == 4 && component[0] == '.' && (component[1] | 0x20) == 'g' &&
         (component[2] | 0x20) == 'i' && (component[3] | 0x20) == 't';
}

// Whether an index entry's name is a path below the work tree as git itself
// records one: relative, no component empty, "." or "..", and none ".git" in
// any letter case (the checkout's link to its git directory, or a nested
// repository's own).
bool is_plain_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view component = name.substr(0, slash);
    if (component.empty() || component == "." || component == ".." || is_dot_git(component)) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// Finds the plain paths whose way through the work tree passes a symbolic
// link. Names come sorted, so the directories of the last name checked are
// remembered and not looked at again.
class LinksOnTheWay {
 public:
  explicit LinksOnTheWay(std::string work_tree) : work_tree_(std::move(work_tree)) {}

  // REQUIRES: is_plain_path(name).
  bool found(std::string_view name) {
    const std::size_t last_slash = name.rfind('/');
    if (last_slash == std::string_view::npos) return false;
    const std::string_view dir = name.substr(0, last_slash);
    // The leading whole directories that `dir` shares with the one known good.
    std::size_t same = 0;
    while (same < dir.size() && same < good_.size() && dir[same] == good_[same]) ++same;
    const bool dir_ends = same == dir.size() || dir[same] == '/';
    const bool good_ends = same == good_.size() || good_[same] == '/';
    std::size_t known = 0;
    if (dir_ends && good_ends) {
      known = same;
    } else if (const std::size_t slash = dir.substr(0, same).rfind('/'); slash != std::string_view::npos) {
      known = slash;
    }
    std::string path = work_tree_ + "/";
    const std::size_t base = path.size();
    for (std::size_t from = known == 0 ? 0 : known + 1; from < dir.size();) {
      const std::size_t slash = dir.find('/', from);
      const std::size_t until = slash == std::string_view::npos ? dir.size() : slash;
      path.resize(base);
      path.append(dir.substr(0, until));
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) break;  // nothing lies below a missing entry
      if (S_ISLNK(st.st_mode)) return true;
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    good_.assign(dir);
    return false;
  }

 private:
  std::string work_tree_;
  std::string good_;  // a directory (relative) with no symbolic link on the way
};

// Leaves out of the index in use (options' GIT_INDEX_FILE, at `index`) every
// entry whose name is no plain path or leads through a symbolic link: the
// session writes the index of its checkout, and git would read whatever file
// such a name leads to. The index is written anew only when it has such an
// entry, since the new one has no file states and git then reads every
// tracked file to compare it.
Result<void> drop_entries_outside(const std::string& work_tree, const fs::path& index, const fs::path& list,
                                  GitOptions options) {
  LinksOnTheWay links(work_tree);
  auto outside = [&](const RecordReader::Field& name) {
    return name.cut || !is_plain_path(name.bytes) || links.found(name.bytes);
  };
  bool any_outside = false;
  RecordReader names('\0', '\0', 1, kMaxEntryName, [&](std::span<const RecordReader::Field> record) {
    if (!any_outside && outside(record[0])) any_outside = true;
  });
  GitOptions reading = options;
  reading.on_output = [&](std::string_view chunk) { names.feed(chunk); };
  auto listed = run_git(work_tree, {"ls-files", "-z", "--cached"}, reading);
  if (!listed) return fail(std::move(listed).error());
  names.finish();
  if (!any_outside) return {};

  {
    std::ofstream out(list, std::ios::binary);
    RecordReader entries('\0', '\t', 2, kMaxEntryName, [&](std::span<const RecordReader::Field> record) {
      if (record.size() < 2 || record[0].cut || outside(record[1])) return;
      out << record[0].bytes << '\t' << record[1].bytes << '\0';
    });
    reading.on_output = [&](std::string_view chunk) { entries.feed(chunk); };
    auto staged = run_git(work_tree, {"ls-files", "-z", "--stage"}, reading);
    if (!staged) return fail(std::move(staged).error());
    entries.finish();
    if (!out.flush()) return fail(ApiError::database("cannot write the entries of the index"));
  }
  std::error_code ec;
  fs::remove(index, ec);
  if (ec) return fail(ApiError::database(fmt::format("cannot copy the index: {}", supervisor::os_error_text(ec))));
  options.stdin_file = list;
  auto entered = run_git(work_tree, {"update-index", "--add", "-z", "--index-info"}, options);
  if (!entered) return fail(std::move(entered).error());
  return {};
}

}  // namespace

Result<NewFiles> IsolatedView::add_new_files_to_private_index(const GitOptions& options) {
  const fs::path copy = private_dir_ / "index";
  // The session's index lies in a directory its agent writes: it is copied
  // like any other file there (a FIFO or a link in its place is refused, not
  // waited on or followed), and the copy is made to depend on nothing there
  // before anything reads it.
  auto copied = private_index::copy_self_contained({private_dir_, git_dir_, work_tree_}, options);
  if (!copied) return fail(std::move(copied).error());
  index_file_ = copy.string();
  auto inside = drop_entries_outside(work_tree_, copy, private_dir_ / "index-entries", this->options(options));
  if (!inside) return fail(std::move(inside).error());

  // Listed first and then entered by name: "add --all" would also ask every
  // nested repository whether it has changes, by running git inside it. The
  // names stay bytes from git's output to the index: they need not be UTF-8.
  //
  // One entry per file, made in one pass ("add --intent-to-add" with one
  // pathspec per file matches every file against every pathspec), and written
  // out as git lists the files, so a listing of any size costs bounded
  // memory. The mode follows the file as git's own addition would; a file
  // that the server cannot read would fail every diff, so it is left out and
  // reported.
  const fs::path list = private_dir_ / "new-files";
  std::ofstream out(list, std::ios::binary | std::ios::trunc);
  NewFiles result;
  bool any = false;
  const std::string_view blob = empty_blob(object_format_);
  std::string full = work_tree_ + "/";
  const std::size_t base_length = full.size();
  RecordReader names('\0', '\0', 1, kMaxEntryName, [&](std::span<const RecordReader::Field> record) {
    // A name longer than any path can be is no file of the checkout.
    if (record[0].cut) return;
    std::string_view name = record[0].bytes;
    // A nested repository is listed as a directory ("name/").
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) return;
    full.resize(base_length);
    full.append(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return;  // gone since the listing
    std::string_view mode;
    // A name git would only warn about and leave out is named instead.
    if (!private_index::git_records_name(name, S_ISLNK(st.st_mode))) {
      result.leave_out(result.refused, name);
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      mode = "120000";
    } else if (S_ISDIR(st.st_mode)) {
      mode = "160000";
    } else if (S_ISREG(st.st_mode)) {
      if (::faccessat(AT_FDCWD, full.c_str(), R_OK, AT_EACCESS) != 0) {
        result.leave_out(result.unreadable, name);
        return;
      }
      mode = (st.st_mode & S_IXUSR) != 0 ? "100755" : "100644";
    } else {
      return;
    }
    out << mode << ' ' << blob << '\t' << name << '\0';
    any = true;
  });
  GitOptions listing = this->options(options);
  listing.on_output = [&](std::string_view chunk) { names.feed(chunk); };
  auto listed = run_git(work_tree_, {"ls-files", "-z", "--others", "--exclude-standard"}, listing);
  if (!listed) return fail(std::move(listed).error());
  names.finish();
  if (!out.flush()) return fail(ApiError::database("cannot write the list of new files"));
  out.close();
  if (!any) return result;

  GitOptions entering = this->options(options);
  entering.stdin_file = list;
  const std::vector<std::string> update = {"-C", work_tree_, "update-index", "--add", "--replace", "-z",
                                           "--index-info"};
  auto added = exec_git(update, entering);
  if (!added) return fail(run_failure(added.error(), entering));
  if (!added->succeeded()) {
    return fail(ApiError::validation_failed(std::string(support::trim_unicode_space(added->stderr_text))));
  }
  // Should git refuse a name the rule above let through, it says so, and the
  // name is still not left out silently.
  for (std::string_view rest = added->stderr_text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kIgnoring = "Ignoring path ";
    if (line.starts_with(kIgnoring)) result.leave_out(result.refused, line.substr(kIgnoring.size()));
  }
  return result;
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
  // large repository may take long, so it gets a limit of its own.
  GitOptions limited;
  limited.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCreateTimeout);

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
    (void)run_git(repository_path, {"worktree", "prune"}, limited);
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
  auto added = exec_git(add, limited);
  if (!added) return fail(run_failure(added.error(), limited));
  if (!added->succeeded()) {
    return fail(ApiError::database(fmt::format("git worktree add failed (exit {}): stderr={} stdout={}",
                                               supervisor::describe(added->status), added->stderr_text,
                                               added->stdout_text)));
  }

  auto view = IsolatedView::of_worktree(repository_path, worktree_path, limited);
  auto checked_out = [&]() -> Result<void> {
    if (!view) return fail(view.error());
    auto reset = run_git(worktree_path, {"reset", "-q", "--hard", "--no-recurse-submodules"}, view->options(limited));
    if (!reset) return fail(std::move(reset).error());
    return {};
  }();
  if (!checked_out) {
    remove(repository, worktree_path, branch);
    return fail(ApiError::database(fmt::format("git worktree checkout failed: {}", checked_out.error().message())));
  }

  const std::vector<std::string> rev_parse = {"-C", std::string(worktree_path), "rev-parse", "HEAD"};
  auto head = exec_git(rev_parse, view->options(limited));
  if (!head) {
    if (head.error().kind != GitRunError::Kind::SpawnFailed) return fail(run_failure(head.error(), limited));
    return fail(ApiError::database(fmt::format("failed to get worktree HEAD: {}", head.error().os_error)));
  }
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
