#include "worker/turn.hpp"

#include <csignal>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/process.hpp"

namespace worker {

namespace asio = boost::asio;
using scheduler::common::process::ChildProcess;
using scheduler::common::process::ExitStatus;
using Clock = std::chrono::steady_clock;

namespace {

const auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the turn's helper coroutines share with it; they may outlive the turn
// by a moment (until their cancelled reads complete).
struct TurnState {
  std::shared_ptr<TurnControl> control;
  std::optional<std::expected<ExitStatus, std::error_code>> exit;
  int open_streams = 2;
  bool waiting_for_room = false;
  bool ending = false;    // the turn was told to end (a stop, its timeout)
  bool finished = false;  // set when run_turn returns: no more lines are handed on
  std::string stderr_tail;
  LineSink on_line;
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
};

// Drops leading UTF-8 continuation bytes, so a cut tail starts on a character.
void trim_to_tail(std::string& text, std::size_t keep) {
  if (text.size() <= keep) return;
  std::size_t cut = text.size() - keep;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

asio::awaitable<void> read_stdout(std::shared_ptr<TurnState> state) {
  std::string pending;
  std::size_t start = 0;    // pending[start..] is not yet handed on
  std::size_t scanned = 0;  // pending[start, scanned) holds no line end
  bool at_end = false;
  std::array<char, 64 * 1024> buffer;
  // A piece of a long line keeps its bytes; only a line's end drops its '\r'.
  const auto emit = [&](std::size_t length, std::size_t skip, bool line_end) {
    std::string line = pending.substr(start, length);
    start += length + skip;
    if (line_end && !line.empty() && line.back() == '\r') line.pop_back();
    state->on_line(std::move(line));
  };
  TurnControl& control = *state->control;
  while (true) {
    // Lines are handed on one at a time, each only while there is room: one
    // read may hold thousands of short lines, and the backlog's bound in
    // lines must hold as well as its bound in bytes.
    while (!state->finished) {
      if (control.output_full && control.output_full()) {
        state->waiting_for_room = true;
        // A turn that is ending decides at once whether to wait.
        if (state->ending) control.wake.notify();
        while (!state->finished && control.output_full()) co_await control.room.wait_until(Clock::time_point::max());
        state->waiting_for_room = false;
        control.wake.notify();
        continue;
      }
      const std::size_t nl = pending.find('\n', scanned);
      scanned = nl == std::string::npos ? pending.size() : nl;
      const std::size_t length = scanned - start;
      // Whether the character at the limit is whole shows only in the byte
      // after it: a piece is cut only from more than a piece's bytes.
      if (length > kMaxLine) {
        std::size_t cut = kMaxLine;
        while (cut > kMaxLine - 4 && (static_cast<unsigned char>(pending[start + cut]) & 0xC0) == 0x80) --cut;
        emit(cut, 0, false);
        continue;
      }
      if (nl != std::string::npos) {
        emit(length, 1, true);
        scanned = start;
        continue;
      }
      if (at_end && length > 0) emit(length, 0, true);
      break;
    }
    if (at_end || state->finished) break;
    pending.erase(0, start);
    scanned -= start;
    start = 0;
    auto [ec, n] = co_await state->out->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      at_end = true;
      continue;
    }
    pending.append(buffer.data(), n);
  }
  --state->open_streams;
  state->control->wake.notify();
}

asio::awaitable<void> read_stderr(std::shared_ptr<TurnState> state) {
  std::array<char, 16 * 1024> buffer;
  while (true) {
    auto [ec, n] = co_await state->err->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    state->stderr_tail.append(buffer.data(), n);
    if (state->stderr_tail.size() > 2 * kStderrTail) trim_to_tail(state->stderr_tail, kStderrTail);
  }
  trim_to_tail(state->stderr_tail, kStderrTail);
  --state->open_streams;
  state->control->wake.notify();
}

// The command may never read its input; the write then ends when it exits.
asio::awaitable<void> write_stdin(asio::posix::stream_descriptor in, std::string input) {
  if (!input.empty()) co_await asio::async_write(in, asio::buffer(input), kTuple);
  boost::system::error_code ignored;
  in.close(ignored);
}

asio::awaitable<void> watch_exit(std::shared_ptr<ChildProcess> child, std::shared_ptr<TurnState> state) {
  state->exit = co_await child->wait();
  state->control->wake.notify();
}

std::string describe_exit(const std::expected<ExitStatus, std::error_code>& exit) {
  if (!exit) return fmt::format("lost track of the agent command: {}", exit.error().message());
  if (exit->kind == ExitStatus::Kind::Exited) return fmt::format("agent command exited with status {}", exit->value);
  const char* name = ::sigabbrev_np(exit->value);
  return fmt::format("agent command was killed by signal {}{}", exit->value,
                     name != nullptr ? fmt::format(" (SIG{})", name) : std::string());
}

}  // namespace

asio::awaitable<TurnOutcome> run_turn(TurnSpec job, LineSink on_line, std::shared_ptr<TurnControl> control) {
  auto executor = co_await asio::this_coro::executor;
  scheduler::common::process::SpawnRequest request;
  request.program = job.program;
  request.args = job.command.args;
  request.env = std::move(job.env);
  request.cwd = job.cwd;
  request.stdin_pipe = true;
  request.own_process_group = true;
  request.guard_group = true;
  auto spawned = ChildProcess::spawn(executor, request);
  if (!spawned) {
    co_return TurnOutcome{TurnOutcome::Kind::Failed,
                          fmt::format("failed to start agent command '{}' in {}: {}", job.command.program,
                                      job.cwd.string(), spawned.error().message()),
                          {}};
  }
  auto child = spawned->process;
  auto state = std::make_shared<TurnState>();
  state->control = control;
  state->on_line = std::move(on_line);
  state->out.emplace(std::move(spawned->stdout_pipe));
  state->err.emplace(std::move(spawned->stderr_pipe));
  asio::co_spawn(executor, watch_exit(child, state), asio::detached);
  asio::co_spawn(executor, read_stdout(state), asio::detached);
  asio::co_spawn(executor, read_stderr(state), asio::detached);
  asio::co_spawn(executor, write_stdin(std::move(*spawned->stdin_pipe), std::move(job.input)), asio::detached);

  const auto never = Clock::time_point::max();
  const auto deadline = job.command.timeout ? Clock::now() + *job.command.timeout : never;
  std::optional<Clock::time_point> kill_at;
  bool timed_out = false;
  while (!state->exit) {
    const auto now = Clock::now();
    if (!kill_at && (control->stop_requested || now >= deadline)) {
      timed_out = !control->stop_requested;
      state->ending = true;
      child->signal_group(SIGTERM);
      kill_at = now + job.kill_grace;
    } else if (kill_at && now >= *kill_at) {
      child->signal_group(SIGKILL);
      kill_at = never;
    }
    co_await control->wake.wait_until(kill_at ? *kill_at : deadline);
  }

  // The output may still hold lines the command wrote just before it ended.
  // The limit counts only while the output is read: lines that wait for room
  // are not given up, but for a turn that was told to end, whose end must
  // reach the scheduler at once: its backlog is delivered, what was not yet
  // taken into it is not.
  Clock::duration drain_left = job.drain_limit;
  bool output_given_up = false;
  while (state->open_streams > 0) {
    if (state->waiting_for_room) {
      if (state->ending) {
        output_given_up = true;
        break;
      }
      co_await control->wake.wait_until(never);
      continue;
    }
    if (drain_left <= Clock::duration::zero()) break;
    const auto started = Clock::now();
    co_await control->wake.wait_until(started + drain_left);
    drain_left -= Clock::now() - started;
  }
  state->finished = true;
  control->room.notify();
  boost::system::error_code ignored;
  if (state->open_streams > 0) {
    state->out->cancel(ignored);
    state->err->cancel(ignored);
  }

  TurnOutcome outcome;
  outcome.stderr_tail = state->stderr_tail;
  outcome.output_given_up = output_given_up;
  if (control->stop_requested) {
    outcome.kind = TurnOutcome::Kind::Stopped;
  } else if (timed_out) {
    outcome.kind = TurnOutcome::Kind::Failed;
    const double secs = job.command.timeout ? static_cast<double>(job.command.timeout->count()) / 1000 : 0;
    outcome.error = fmt::format("agent command timed out after {:g}s and was ended", secs);
  } else if (*state->exit && (*state->exit)->kind == ExitStatus::Kind::Exited && (*state->exit)->value == 0) {
    outcome.kind = TurnOutcome::Kind::Completed;
  } else {
    outcome.kind = TurnOutcome::Kind::Failed;
    outcome.error = describe_exit(*state->exit);
  }
  co_return outcome;
}

}  // namespace worker
