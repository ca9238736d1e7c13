/*
 * Tests the supervisor by running it on a two-thread Boost.Asio event loop against shell-script
 * workers from the fixtures directory, while this process's standard output is captured.
 * StdoutCapture swaps descriptor 1 for a pipe drained by a reader thread, so the supervisor's JSON
 * log lines and the "name | text" lines it forwards from workers can be waited for and then
 * compared. SupervisorTest builds one Supervisor per test and drives start and shutdown through
 * run(). Its wait_idle() lets the loop drain, so every monitor and forwarder has ended before the
 * output is checked.
 */
#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/process.hpp"

namespace scheduler::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Absolute, from the build: a compiler cache may write __FILE__ relative.
const fs::path kFixtures = fs::path(LOOMWRIGHT_TESTS_DIR) / "supervisor" / "fixtures";
constexpr std::uint16_t kPort = 4321;
// Bound on each wait for a line: a line that never shows makes the wait return false instead of
// hanging the test.
constexpr std::chrono::seconds kWaitLimit{30};

// This process's standard output, where the log and the workers' forwarded
// lines go, redirected into a pipe that a thread collects. Restored on
// destruction; after a failure the collected text is shown.
class StdoutCapture {
 public:
  // Flushing stdio first sends text it still buffers to the real output before descriptor 1 is
  // swapped.
  StdoutCapture() {
    std::fflush(stdout);
    int fds[2];
    // O_CLOEXEC marks both ends, but the copy dup2 puts on descriptor 1 carries no such flag.
    // Spawned workers therefore inherit the write end as their stdout, but never the read end.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    // Keeps the real output at a close-on-exec descriptor of 3 or above, so workers never inherit
    // it and the destructor can put it back.
    saved_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // With the spare write end closed, descriptor 1 and its inherited copies are the only writers.
    // Once they are gone, read() returns 0 and collect() ends.
    reader_ = std::thread([this] { collect(); });
  }

  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    // Descriptor 1 is restored above before this join so this process drops its last write end; in
    // the other order the reader never sees end of file and join blocks.
    reader_.join();
    ::close(read_fd_);
    // Printed on the restored real output, and only for a failed test, so passing runs stay quiet.
    if (::testing::Test::HasFailure()) std::fprintf(stdout, "--- captured output ---\n%s\n", text_.c_str());
  }

  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written to standard output so far, once collected.
  std::vector<std::string> lines() {
    // Settling first makes sure lines written just before this call are included.
    settle();
    std::lock_guard lock(mutex_);
    return lwtest::split_lines(text_);
  }

  // Whether a line equal to `line` shows up before the limit.
  bool wait_for_line(const std::string& line) {
    std::unique_lock lock(mutex_);
    // The predicate re-splits all collected text on every notify. It matches either a whole line,
    // such as a forwarded "worker-1 | ready", or a log line's message, such as "Started worker-1
    // (PID: 1234)".
    return changed_.wait_for(lock, kWaitLimit, [&] {
      for (const auto& l : lwtest::split_lines(text_)) {
        if (l == line || lwtest::log_message(l) == line) return true;
      }
      return false;
    });
  }

  // The supervisor's log messages in order, with process ids written as N.
  std::vector<std::string> messages() {
    // The group keeps the optional colon: "(PID: 1234)" becomes "(PID: N)" and "(PID 1234)"
    // becomes "(PID N)", so the expected lists do not depend on process ids.
    static const std::regex pid(R"(\(PID(:?) \d+\))");
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      auto parsed = lwtest::parse_log_line(line);
      // Settle markers and forwarded worker lines do not parse as log lines with this target, so
      // they are skipped.
      if (!parsed || parsed->value("target", "") != "scheduler::supervisor") continue;
      out.push_back(std::regex_replace(lwtest::log_message(line), pid, "(PID$1 N)"));
    }
    return out;
  }

  // The lines forwarded for one worker, without the prefix.
  std::vector<std::string> forwarded(const std::string& worker) {
    // For example, "worker-2 | ready" yields "ready" for worker-2; lines of other workers and log
    // lines are skipped.
    const std::string prefix = worker + " | ";
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

 private:
  // The pipe keeps order: once a marker written now has been collected, so
  // has everything written before it.
  void settle() {
    // The counter makes each marker unique, so a marker left in the text by an earlier settle
    // cannot end this wait.
    const std::string marker = fmt::format("-- settled {} --", ++markers_);
    const std::string line = marker + "\n";
    // A short write or a marker not seen within the limit aborts, since lines() would otherwise
    // return output that may be partial.
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    if (!wait_for_line(marker)) std::abort();
  }

  void collect() {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      // An interrupted read is retried; end of file (0) or any other error ends the thread.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<std::size_t>(n));
      // Wakes every wait_for_line caller to re-check the whole text.
      changed_.notify_all();
    }
  }

  int read_fd_ = -1;
  int saved_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;  // guarded by mutex_
  // Numbers the settle markers; only the thread calling lines() touches it.
  int markers_ = 0;
  std::thread reader_;
};

// The short restart delay and probe period keep the restart test quick. The long kill deadline
// keeps SIGKILL out of reach unless a test lowers it, as the deadline test does.
Options fast_options(fs::path program) {
  Options options;
  options.program = std::move(program);
  options.restart_delay = std::chrono::milliseconds(10);
  options.probe_period = std::chrono::milliseconds(20);
  options.kill_deadline = std::chrono::seconds(20);
  options.kill_pause = std::chrono::milliseconds(10);
  return options;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that did not shut down on its own is shut down here. The loop is then drained so no
    // monitor or forwarder outlives the fixture.
    if (supervisor_ && !shut_down_) run(supervisor_->shutdown());
    wait_idle();
  }

  Supervisor& make(std::size_t workers, std::optional<std::string> interval, Options options) {
    supervisor_.emplace(workers, kPort, std::move(interval), std::move(options));
    return *supervisor_;
  }

  // Runs one operation of the supervisor on the test's event loop (two
  // threads, like the server's) and returns its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    // Threads start on the first call. restart() clears the stopped state left when an earlier
    // wait_idle() let run() return, and the work guard keeps run() from returning while nothing is
    // queued.
    if (runners_.empty()) {
      io_.restart();
      guard_.emplace(asio::make_work_guard(io_));
      for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
    }
    // Blocks the test thread until the coroutine finishes; an exception it throws is rethrown by
    // get().
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  void shutdown() {
    run(supervisor_->shutdown());
    shut_down_ = true;
  }

  // Returns once everything the supervisor started (monitors, forwarders)
  // has ended.
  void wait_idle() {
    // Without the guard, run() returns once no work is left, so joining both threads waits for
    // every coroutine the supervisor spawned.
    guard_.reset();
    for (auto& runner : runners_) runner.join();
    runners_.clear();
  }

  // Declared first so it is destroyed last, after the supervisor, the threads and the loop. All
  // their output is then collected before standard output is restored.
  StdoutCapture out_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> runners_;
  std::optional<Supervisor> supervisor_;
  bool shut_down_ = false;
};

class ForwardingTest : public SupervisorTest,
                       public ::testing::WithParamInterface<std::pair<std::optional<std::string>, std::string>> {};

TEST_P(ForwardingTest, ShowsWorkerOutputAndStopsWorkersThatEndOnSigterm) {
  // interval is what the supervisor is given; args is the argument line each worker is expected to
  // echo back.
  const auto& [interval, args] = GetParam();
  auto& supervisor = make(2, interval, fast_options(kFixtures / "report_worker.sh"));
  auto started = run(supervisor.start());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(out_.wait_for_line("worker-1 | ready"));
  ASSERT_TRUE(out_.wait_for_line("worker-2 | ready"));
  // Maps each worker name to its process id, read while both workers run.
  const auto pids = supervisor.workers();
  ASSERT_EQ(pids.size(), 2u);

  shutdown();
  wait_idle();

  for (const std::string worker : {"worker-1", "worker-2"}) {
    SCOPED_TRACE(worker);
    // Standard output and standard error are read apart, so only the lines
    // of each keep their order.
    EXPECT_THAT(out_.forwarded(worker),
                UnorderedElementsAre("args: " + args, "carriage return", "", "ready", "last words",
                                     "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "after the bad bytes"));
  }
  // The workers exited on SIGTERM after the shutdown began: no restart, and
  // their monitors ended silently.
  EXPECT_THAT(out_.messages(),
              ElementsAre("Started worker-1 (PID: N)", "Started worker-2 (PID: N)", "Shutting down workers...",
                          "Sent SIGTERM to worker-1 (PID N)", "Sent SIGTERM to worker-2 (PID N)",
                          "All workers shut down"));
  // messages() replaced the ids with N, so these two lines check the logged ids against the table.
  EXPECT_TRUE(out_.wait_for_line(fmt::format("Started worker-2 (PID: {})", pids.at("worker-2"))));
  EXPECT_TRUE(out_.wait_for_line(fmt::format("Sent SIGTERM to worker-1 (PID {})", pids.at("worker-1"))));
  // The table keeps its entries.
  EXPECT_EQ(supervisor.workers(), pids);
}

// "Absent" passes no interval, and the workers see no --interval. "Given" passes "abc" and expects
// it forwarded unchanged.
INSTANTIATE_TEST_SUITE_P(
    PollInterval, ForwardingTest,
    ::testing::Values(std::pair<std::optional<std::string>, std::string>{std::nullopt,
                                                                         "--scheduler-url http://127.0.0.1:4321"},
                      std::pair<std::optional<std::string>, std::string>{
                          "abc", "--scheduler-url http://127.0.0.1:4321 --interval abc"}),
    [](const auto& info) { return info.param.first ? "Given" : "Absent"; });

TEST_F(SupervisorTest, RestartsAWorkerUntilItHasStartedFiveTimes) {
  auto& supervisor = make(1, std::nullopt, fast_options(kFixtures / "exiting_worker.sh"));
  ASSERT_TRUE(run(supervisor.start()).has_value());
  ASSERT_TRUE(out_.wait_for_line("Process worker-1 exceeded max retries (5), not restarting"));
  wait_idle();

  std::vector<std::string> expected{"Started worker-1 (PID: N)"};
  // Attempts 2 to 5 add three messages each. With the first start and the two closing lines that
  // makes 1 + 4·3 + 2 = 15 messages and five starts, hence five forwarded "started" lines.
  for (int attempt = 2; attempt <= 5; ++attempt) {
    expected.push_back("Process worker-1 exited unexpectedly with exit status: 3");
    expected.push_back(fmt::format("Restarting worker-1 (attempt {}/5) in 1 second...", attempt));
    expected.push_back("Restarted worker-1 (PID: N)");
  }
  expected.push_back("Process worker-1 exited unexpectedly with exit status: 3");
  expected.push_back("Process worker-1 exceeded max retries (5), not restarting");
  EXPECT_EQ(out_.messages(), expected);
  EXPECT_EQ(out_.forwarded("worker-1"),
            std::vector<std::string>(5, "started --scheduler-url http://127.0.0.1:4321"));

  // The worker that stays down keeps its entry, but its old process id is
  // not signalled any more.
  shutdown();
  const auto messages = out_.messages();
  // Only the last three messages are compared; there are at least 15, so end() - 3 stays in range.
  EXPECT_THAT(std::vector(messages.end() - 3, messages.end()),
              ElementsAre("Shutting down workers...", "Failed to send SIGTERM to worker-1: ESRCH: No such process",
                          "All workers shut down"));
  EXPECT_EQ(supervisor.workers().size(), 1u);
}

TEST_F(SupervisorTest, KillsAWorkerThatOutlivesTheDeadline) {
  auto options = fast_options(kFixtures / "stubborn_worker.sh");
  // A 200 ms deadline makes the stubborn worker, which outlives SIGTERM, reach the SIGKILL step
  // quickly.
  options.kill_deadline = std::chrono::milliseconds(200);
  auto& supervisor = make(1, std::nullopt, options);
  ASSERT_TRUE(run(supervisor.start()).has_value());
  ASSERT_TRUE(out_.wait_for_line("worker-1 | ready"));
  // Read before shutdown so the id can still be probed after its monitor has ended.
  const std::uint32_t pid = supervisor.workers().at("worker-1");

  shutdown();
  wait_idle();

  EXPECT_THAT(out_.messages(),
              ElementsAre("Started worker-1 (PID: N)", "Shutting down workers...", "Sent SIGTERM to worker-1 (PID N)",
                          "Worker worker-1 still alive after 10s, sending SIGKILL", "All workers shut down"));
  // Its monitor has reaped it.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
}

TEST_F(SupervisorTest, MissingProgramFailsTheStart) {
  auto& supervisor = make(2, std::nullopt, fast_options("/nonexistent/bin/loomwright-worker"));
  auto started = run(supervisor.start());
  ASSERT_FALSE(started.has_value());
  // The error keeps a top message plus a cause chain, outermost first, ending with the system's
  // error text.
  EXPECT_EQ(started.error().message, "failed to start worker 1");
  EXPECT_THAT(started.error().causes, ElementsAre("failed to spawn worker-1 from /nonexistent/bin/loomwright-worker",
                                                  "No such file or directory (os error 2)"));
  // The failed start already ran its own cleanup shutdown, as the messages below show, so TearDown
  // must not shut down again.
  shut_down_ = true;
  EXPECT_THAT(out_.messages(),
              ElementsAre("Worker 1 failed to start: failed to spawn worker-1 from "
                          "/nonexistent/bin/loomwright-worker. Cleaning up already-started workers...",
                          "Shutting down workers...", "All workers shut down"));
  EXPECT_TRUE(supervisor.workers().empty());
}

}  // namespace
}  // namespace scheduler::supervisor
