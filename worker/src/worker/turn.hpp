#pragma once

// One agent turn: the agent's command started without a shell in a process
// group of its own, the turn's text on its standard input, each line of its
// standard output handed on as it comes, the tail of its standard error kept
// for the report, and its end decided by its exit, the timeout or a stop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "worker/agent_command.hpp"
#include "worker/notifier.hpp"

namespace worker {

// The most of standard error that a failed turn reports (its end).
inline constexpr std::size_t kStderrTail = 64 * 1024;
// A longer output line is handed on in pieces of at most this size, cut
// between UTF-8 characters.
inline constexpr std::size_t kMaxLine = 1024 * 1024;

struct TurnSpec {
  AgentCommand command;
  std::filesystem::path program;  // found on the search path
  std::filesystem::path cwd;
  std::vector<std::string> env;   // "NAME=value"
  std::string input;
  // Between SIGTERM and SIGKILL when a turn is stopped or times out.
  std::chrono::milliseconds kill_grace{5000};
  // How long output is still read after the command exited (something it
  // started in the background may hold its output open).
  std::chrono::milliseconds drain_limit{2000};
};

struct TurnOutcome {
  enum class Kind { Completed, Failed, Stopped };
  Kind kind = Kind::Completed;
  std::string error;  // Failed: what went wrong
  std::string stderr_tail;
  // The turn was told to end and its output still waited for room when the
  // command had gone: the rest of it was not handed on.
  bool output_given_up = false;
};

// The loop's handle on a running turn.
class TurnControl {
 public:
  explicit TurnControl(const boost::asio::any_io_executor& executor) : wake(executor), room(executor) {}
  // Ends the turn: SIGTERM to every process of it, SIGKILL after the grace.
  void stop() {
    stop_requested = true;
    wake.notify();
  }

  // Whoever takes the lines says here that it holds too many already: the
  // output is then not read until `room` is notified.
  std::function<bool()> output_full;
  void made_room() { room.notify(); }

  bool stop_requested = false;
  Notifier wake;
  Notifier room;
};

using LineSink = std::function<void(std::string line)>;

// Runs the turn to its end. `on_line` gets every line of standard output
// (without its line end) until the turn returns, never after. While the output
// waits for room, the turn does not end: the agent's last lines are still to
// be read.
// REQUIRES: SIGPIPE is ignored (an agent may exit without reading its input).
boost::asio::awaitable<TurnOutcome> run_turn(TurnSpec job, LineSink on_line, std::shared_ptr<TurnControl> control);

}  // namespace worker
