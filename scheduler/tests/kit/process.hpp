#pragma once

// Starts a program (usually the real server, LOOMWRIGHT_BIN) as a child with
// its own arguments and environment, collects its standard output and error
// line by line, and lets a test signal it and wait for it.
//
//   lwtest::Process server = lwtest::Process::start(LOOMWRIGHT_BIN, {.args = {"--port", "0"}});
//   auto line = server.wait_for_stdout(lwtest::log_message_is("Database migrations completed successfully"));
//   server.signal(SIGTERM);
//   auto exit = server.wait();
//
// Waits take a limit only so that a broken program fails the test instead of
// hanging it; the limit is never part of what a test asserts.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lwtest {

inline constexpr std::chrono::seconds kProcessWaitLimit{60};

struct ProcessOptions {
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets the variable, nothing
  // removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Start from an empty environment instead of the test's own (then only `env` applies).
  bool clear_env = false;
  // Working directory of the child; empty: the test's own.
  std::filesystem::path cwd;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool exited_with(int c) const { return code == c; }
};

std::string to_string(const ExitStatus& status);

class Process {
 public:
  // Starts `program` in a process group of its own, stdin from /dev/null.
  // A program that cannot be started fails the calling test (ADD_FAILURE) and
  // yields a Process that has already ended with code 127.
  static Process start(const std::filesystem::path& program, ProcessOptions options = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  // Kills the whole process group if the child still runs, then reaps it.
  ~Process();

  pid_t pid() const;
  void signal(int sig) const;

  // Waits for the child to end (nothing: still running at the limit).
  std::optional<ExitStatus> wait(std::chrono::milliseconds limit = kProcessWaitLimit);

  // Waits for the first line of standard output (or error) at or after the
  // read position that satisfies `pred`, moves the position past it and
  // returns it. Nothing when the stream ended or the limit passed first.
  using LinePredicate = std::function<bool(std::string_view)>;
  std::optional<std::string> wait_for_stdout(const LinePredicate& pred,
                                             std::chrono::milliseconds limit = kProcessWaitLimit);
  std::optional<std::string> wait_for_stderr(const LinePredicate& pred,
                                             std::chrono::milliseconds limit = kProcessWaitLimit);

  // Everything read so far (complete after wait() has returned an exit and
  // the streams have closed: use the *_all forms to wait for that).
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits for the stream to close (the child and everything that inherited it
  // ended), then returns all of it.
  std::string stdout_all(std::chrono::milliseconds limit = kProcessWaitLimit);
  std::string stderr_all(std::chrono::milliseconds limit = kProcessWaitLimit);

 private:
  struct Stream;
  struct State;
  explicit Process(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Lines of a text (without their newlines); a last line without a newline counts.
std::vector<std::string> split_lines(std::string_view text);

// A log line of the server parsed as JSON; nothing for any other line.
std::optional<nlohmann::json> parse_log_line(std::string_view line);
// The "message" field of a log line; empty for any other line.
std::string log_message(std::string_view line);
// Predicates for wait_for_stdout over log lines.
Process::LinePredicate log_message_is(std::string message);
Process::LinePredicate log_message_starts_with(std::string prefix);

}  // namespace lwtest
