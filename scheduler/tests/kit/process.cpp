/*
 * Starts a child with posix_spawn in a process group of its own, with stdout and stderr on pipes.
 * A reader thread drains each pipe into a Stream, and a reaper thread waits for the child and
 * records its ExitStatus in State. Tests search the collected text line by line from a per-stream
 * cursor, or wait on condition variables for new text or for the exit, or take snapshots.
 * Destroying the Process destroys State, which kills the group and joins all three threads, so no
 * thread outlives the buffers it writes.
 */
#include "kit/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

// POSIX leaves this declaration to the program; start reads it to inherit the test's environment.
extern char** environ;

namespace lwtest {

// One output stream of the child, filled by a reader thread.
struct Process::Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;        // guarded by mutex
  bool closed = false;     // guarded by mutex
  std::size_t cursor = 0;  // guarded by mutex: where the next line search starts
  std::thread reader;

  // The thread owns fd. It appends each chunk under the lock and wakes waiters; on end of file or
  // a read error it marks the stream closed and closes fd. EINTR retries without taking the lock.
  void read_from(int fd) {
    reader = std::thread([this, fd] {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        if (n <= 0) {
          closed = true;
          changed.notify_all();
          break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        changed.notify_all();
      }
      ::close(fd);
    });
  }

  std::optional<std::string> wait_for(const LinePredicate& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex);
    while (true) {
      // Only complete lines, unless the stream has ended.
      while (true) {
        const auto nl = text.find('\n', cursor);
        // Stops when no newline is left, unless the stream is closed and text remains past the
        // cursor: that unterminated tail is then taken as a last line. Example: closed text "a\nb"
        // with cursor 2 gives nl npos, end 3, line "b", cursor 3.
        if (nl == std::string::npos && !(closed && cursor < text.size())) break;
        const auto end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(cursor, end - cursor);
        // The cursor moves past every line examined, matching or not, so a later wait never sees a
        // line that an earlier predicate rejected.
        cursor = nl == std::string::npos ? text.size() : nl + 1;
        if (pred(line)) return line;
      }
      // Checked only after the scan, so lines that arrived before the close are still searched.
      if (closed) return std::nullopt;
      // Any wakeup before the deadline loops back and rescans from the cursor.
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::string all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Returns whatever has arrived even when the limit passes before the stream closes.
    changed.wait_for(lock, limit, [this] { return closed; });
    return text;
  }

  std::string snapshot() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Stays at one address behind the unique_ptr, so the reaper can hold a raw pointer to it while the
// Process itself is moved.
struct Process::State {
  pid_t pid = -1;
  Stream out;
  Stream err;

  std::mutex mutex;
  std::condition_variable exited_cv;
  std::optional<ExitStatus> exit;  // guarded by mutex
  std::thread reaper;

  ~State() {
    {
      // The whole group, so that children of the child (workers) go too.
      std::lock_guard lock(mutex);
      // Killing before the join is what lets reaper.join return for a child that still runs.
      if (pid > 0 && !exit) ::kill(-pid, SIGKILL);
    }
    if (reaper.joinable()) reaper.join();
    // Members of the group that outlived its leader would hold the pipes open.
    if (pid > 0) ::kill(-pid, SIGKILL);
    // The readers end only once every holder of a pipe's write end has gone, hence they are joined
    // last.
    if (out.reader.joinable()) out.reader.join();
    if (err.reader.joinable()) err.reader.join();
  }
};

std::string to_string(const ExitStatus& status) {
  // A code wins over a signal; the status of a failed start carries code 127 alone.
  if (status.code) return fmt::format("exit code {}", *status.code);
  if (status.signal) return fmt::format("signal {}", *status.signal);
  return "unknown";
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process::~Process() = default;

Process Process::start(const std::filesystem::path& program, ProcessOptions options) {
  auto state = std::make_unique<State>();

  // A map, so overrides replace inherited values and each name appears once, in sorted order.
  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      // Entries without '=' are dropped.
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      // A nullopt value removes the variable, whether it was inherited or not.
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into env_strings and args, which must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // argv[0] is the program path, followed by options.args.
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps copies of these ends out of the child beyond the dup2'd ones, so end of file
  // depends on the child group alone. On failure the Process comes back already ended with pid -1,
  // so wait returns at once.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
    state->exit = ExitStatus{127, std::nullopt};
    return Process(std::move(state));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads stdin sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // These signals get their default action in the child, and nothing is blocked, whatever the test
  // process does with them.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid, which kill(-pid) in
  // ~State relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are already closed here. Readers start even when the spawn failed, so
  // they still see end of file and close the read ends.
  state->out.read_from(out_pipe[0]);
  state->err.read_from(err_pipe[0]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    state->exit = ExitStatus{127, std::nullopt};
    return Process(std::move(state));
  }

  state->pid = pid;
  // The raw pointer stays valid because ~State joins the reaper before its members are destroyed.
  State* s = state.get();
  state->reaper = std::thread([s, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ExitStatus exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    std::lock_guard lock(s->mutex);
    // Setting exit under the mutex is what signal() and ~State check before killing, so neither
    // signals a reaped pid.
    s->exit = exit;
    s->exited_cv.notify_all();
  });
  return Process(std::move(state));
}

pid_t Process::pid() const { return state_->pid; }

void Process::signal(int sig) const {
  std::lock_guard lock(state_->mutex);
  // Once reaped the pid may belong to someone else.
  if (state_->pid > 0 && !state_->exit) ::kill(state_->pid, sig);
}

// Returns as soon as the reaper has set exit, or nullopt at the limit; a Process that failed to
// start returns its 127 status at once.
std::optional<ExitStatus> Process::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->exited_cv.wait_for(lock, limit, [this] { return state_->exit.has_value(); });
  return state_->exit;
}

std::optional<std::string> Process::wait_for_stdout(const LinePredicate& pred, std::chrono::milliseconds limit) {
  return state_->out.wait_for(pred, limit);
}

std::optional<std::string> Process::wait_for_stderr(const LinePredicate& pred, std::chrono::milliseconds limit) {
  return state_->err.wait_for(pred, limit);
}

std::string Process::stdout_text() const { return state_->out.snapshot(); }
std::string Process::stderr_text() const { return state_->err.snapshot(); }
std::string Process::stdout_all(std::chrono::milliseconds limit) { return state_->out.all(limit); }
std::string Process::stderr_all(std::chrono::milliseconds limit) { return state_->err.all(limit); }

// Examples: "a\nb" gives {"a","b"}; "a\n" gives {"a"}, since the loop stops on empty text;
// "a\n\nb" keeps the empty middle line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<nlohmann::json> parse_log_line(std::string_view line) {
  auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  // Valid JSON that is not an object, such as a number or an array, also counts as no log line.
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Looks only at fields.message; a non-JSON line, a missing field or a non-string all give empty
// text, so log_message_is("") matches such lines.
std::string log_message(std::string_view line) {
  auto parsed = parse_log_line(line);
  if (!parsed) return {};
  auto fields = parsed->find("fields");
  if (fields == parsed->end() || !fields->is_object()) return {};
  auto message = fields->find("message");
  if (message == fields->end() || !message->is_string()) return {};
  return message->get<std::string>();
}

Process::LinePredicate log_message_is(std::string message) {
  // The text is moved into the closure, so the predicate owns it and can outlive the argument.
  return [message = std::move(message)](std::string_view line) { return log_message(line) == message; };
}

Process::LinePredicate log_message_starts_with(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view line) { return log_message(line).starts_with(prefix); };
}

}  // namespace lwtest
