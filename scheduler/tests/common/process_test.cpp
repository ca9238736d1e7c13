#include "common/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "kit/wait.hpp"

namespace scheduler::common::process {
namespace {

namespace asio = boost::asio;

struct StartMode {
  // Both ways of learning about the exit: the process file descriptor, and
  // the polling fallback for kernels without one.
  bool use_pidfd;
  // Both ways of starting: posix_spawn, and the fork of a child that dies
  // with its parent.
  bool die_with_parent;
};

class ChildProcessTest : public ::testing::TestWithParam<StartMode> {
 protected:
  static SpawnRequest request(std::filesystem::path program, std::vector<std::string> args) {
    SpawnRequest request{std::move(program), std::move(args), GetParam().use_pidfd};
    request.die_with_parent = GetParam().die_with_parent;
    return request;
  }

  Spawned spawn_shell(const std::string& script) {
    auto spawned = ChildProcess::spawn(io_.get_executor(), request("/bin/sh", {"-c", script}));
    // The test reports an exception as its failure.
    if (!spawned) throw std::system_error(spawned.error(), "spawn /bin/sh");
    return std::move(*spawned);
  }

  std::expected<ExitStatus, std::error_code> wait(ChildProcess& child) {
    auto done = asio::co_spawn(io_, child.wait(), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }

  static std::string read_all(asio::posix::stream_descriptor& pipe) {
    std::string text;
    boost::system::error_code ec;
    asio::read(pipe, asio::dynamic_buffer(text), ec);
    return text;
  }

  asio::io_context io_;
};

TEST_P(ChildProcessTest, ReportsHowTheProcessEnded) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto spawned = spawn_shell(c.script);
    auto outcome = wait(*spawned.process);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(describe(*outcome), c.expected);
  }
}

TEST_P(ChildProcessTest, SignalsReachTheChildOnlyUntilItIsReaped) {
  auto spawned = spawn_shell("exec sleep 1000");
  ChildProcess& child = *spawned.process;
  EXPECT_FALSE(child.send_signal(0));
  EXPECT_FALSE(child.send_signal(SIGTERM));
  auto outcome = wait(child);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(describe(*outcome), "signal: 15 (SIGTERM)");

  // The id may name another process by now: nothing is sent any more.
  EXPECT_EQ(child.send_signal(0), std::error_code(ESRCH, std::system_category()));
  EXPECT_EQ(child.send_signal(SIGKILL), std::error_code(ESRCH, std::system_category()));
  auto again = wait(child);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(describe(*again), "signal: 15 (SIGTERM)");
}

TEST_P(ChildProcessTest, AnExitedButUnreapedChildStillAnswersTheProbe) {
  auto spawned = spawn_shell("exit 0");
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, spawned.process->pid(), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(spawned.process->send_signal(0));
  EXPECT_TRUE(wait(*spawned.process).has_value());
}

TEST_P(ChildProcessTest, ChildHasItsOwnPipesNoOtherDescriptorAndNoDatabaseUrl) {
  ::setenv("DATABASE_URL", "postgres://user:secret@db.example/loomwright", 1);
  ::setenv("LW_SUPERVISOR_TEST_MARK", "kept", 1);
  // Stands for a descriptor that other code opened without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);

  // `ls` itself opens the directory it lists: 3 is its own descriptor.
  auto spawned = spawn_shell(
      "echo \"db=${DATABASE_URL-unset} mark=${LW_SUPERVISOR_TEST_MARK-unset}\"; echo oops >&2; "
      "ls /proc/self/fd | sort -n | tr '\\n' ' '");
  const std::string out = read_all(spawned.stdout_pipe);
  const std::string err = read_all(spawned.stderr_pipe);
  EXPECT_TRUE(wait(*spawned.process).has_value());
  ::close(leaky);
  ::unsetenv("DATABASE_URL");
  ::unsetenv("LW_SUPERVISOR_TEST_MARK");

  EXPECT_EQ(out, "db=unset mark=kept\n0 1 2 3 ");
  EXPECT_EQ(err, "oops\n");
}

TEST_P(ChildProcessTest, MissingProgramIsTheOperatingSystemsError) {
  auto spawned = ChildProcess::spawn(io_.get_executor(), request("/nonexistent/loomwright-worker", {}));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(os_error_text(spawned.error()), "No such file or directory (os error 2)");
}

TEST_P(ChildProcessTest, TakesItsDirectoryEnvironmentInputAndAGroupOfItsOwn) {
  char dir_template[] = "/tmp/lw-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  SpawnRequest request =
      this->request("/bin/sh", {"-c", "printf '%s|%s|' \"$(pwd)\" \"$ONLY\"; cat; sleep 1000 & echo \" $!\"; wait"});
  request.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  request.cwd = dir;
  request.stdin_pipe = true;
  request.own_process_group = true;
  auto spawned = ChildProcess::spawn(io_.get_executor(), request);
  ASSERT_TRUE(spawned) << spawned.error().message();
  ASSERT_TRUE(spawned->stdin_pipe);
  asio::write(*spawned->stdin_pipe, asio::buffer(std::string("input")));
  spawned->stdin_pipe->close();
  EXPECT_EQ(::getpgid(static_cast<pid_t>(spawned->process->pid())), static_cast<pid_t>(spawned->process->pid()));

  // The background sleep is in the child's group: one signal ends both.
  std::string out;
  while (out.find(' ') == std::string::npos || out.back() != '\n') {
    char buf[256];
    boost::system::error_code ec;
    const std::size_t n = spawned->stdout_pipe.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    out.append(buf, n);
  }
  EXPECT_EQ(out.substr(0, out.find(' ')), dir + "|this|input");
  EXPECT_FALSE(spawned->process->signal_group(SIGTERM));
  auto outcome = wait(*spawned->process);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(describe(*outcome), "signal: 15 (SIGTERM)");
  // End of output: the sleeper, which held it open, is gone too.
  EXPECT_EQ(read_all(spawned->stdout_pipe), "");
  EXPECT_TRUE(spawned->process->signal_group(0)) << "no group signal after the reap";
  ::rmdir(dir.c_str());
}

TEST_P(ChildProcessTest, AWorkingDirectoryThatCannotBeEnteredFailsTheStart) {
  SpawnRequest request = this->request("/bin/true", {});
  request.cwd = "/nonexistent/lw-directory";
  auto spawned = ChildProcess::spawn(io_.get_executor(), request);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().value(), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(ExitWatch, ChildProcessTest,
                         ::testing::Values(StartMode{true, false}, StartMode{false, false}, StartMode{true, true},
                                           StartMode{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.use_pidfd ? "Pidfd" : "Polling") +
                                  (info.param.die_with_parent ? "Forked" : "Spawned");
                         });

// Whether `pid` names a process that still runs (a zombie has ended). A
// process reaped between the open and the read fails the read (ESRCH): ended.
bool running(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return false;
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Waits until `pid` has ended; the limit only keeps a fault from hanging the test.
bool ends(pid_t pid) {
  return lwtest::eventually([pid] { return !running(pid); });
}

class GuardedGroupTest : public ::testing::Test {
 protected:
  // The program is a shell running `script`, which first prints the id of a
  // sleeper it leaves in its group.
  std::pair<Spawned, pid_t> spawn_guarded(const std::string& script) {
    SpawnRequest request{"/bin/sh", {"-c", "sleep 1000 & echo $!; " + script}};
    request.guard_group = true;
    auto spawned = ChildProcess::spawn(io_.get_executor(), request);
    if (!spawned) throw std::system_error(spawned.error(), "spawn /bin/sh");
    std::string line;
    char byte = 0;
    while (spawned->stdout_pipe.read_some(asio::buffer(&byte, 1)) == 1 && byte != '\n') line += byte;
    return {std::move(*spawned), static_cast<pid_t>(std::stoi(line))};
  }

  std::expected<ExitStatus, std::error_code> wait(ChildProcess& child) {
    auto done = asio::co_spawn(io_, child.wait(), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }

  asio::io_context io_;
};

TEST_F(GuardedGroupTest, TheGroupEndsWithTheProgramWhichTheGuardStandsFor) {
  const struct {
    const char* script;
    bool stop;  // end it through its group, as a turn is stopped
    const char* expected;
  } cases[] = {
      {"exit 3", false, "exit status: 3"},
      {"kill -KILL $$", false, "signal: 9 (SIGKILL)"},
      {"exec sleep 1000", true, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [spawned, sleeper] = spawn_guarded(c.script);
    const auto guard = static_cast<pid_t>(spawned.process->pid());
    // A program that ends by itself may have taken its sleeper along already:
    // the guard reaps what it kills.
    if (const pid_t group = ::getpgid(sleeper); group != -1 || c.stop) {
      EXPECT_EQ(group, guard);
    }
    if (c.stop) {
      EXPECT_FALSE(spawned.process->signal_group(SIGTERM));
    }
    auto outcome = wait(*spawned.process);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(describe(*outcome), c.expected);
    // What it left in its group goes with it, and with that its output ends.
    EXPECT_TRUE(ends(sleeper));
    boost::system::error_code ec;
    char byte = 0;
    spawned.stdout_pipe.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

TEST_F(GuardedGroupTest, DroppingTheHandleEndsTheGroup) {
  auto [spawned, sleeper] = spawn_guarded("echo $$; exec sleep 1000");
  std::string line;
  char byte = 0;
  while (spawned.stdout_pipe.read_some(asio::buffer(&byte, 1)) == 1 && byte != '\n') line += byte;
  const pid_t program = std::stoi(line);
  const auto guard = static_cast<pid_t>(spawned.process->pid());
  spawned.process.reset();
  EXPECT_TRUE(ends(program));
  EXPECT_TRUE(ends(sleeper));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
}

TEST_F(GuardedGroupTest, AProgramThatCannotStartIsTheOperatingSystemsError) {
  SpawnRequest request{"/nonexistent/agent", {}};
  request.guard_group = true;
  auto spawned = ChildProcess::spawn(io_.get_executor(), request);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), std::error_code(ENOENT, std::system_category()));
}

// A parent that starts its child from a thread which ends at once, then is
// killed: the child lives as long as the parent, however briefly the thread
// that started it lived, and not a moment longer.
TEST(DieWithParent, TheChildEndsWithItsParentNotWithTheThreadThatStartedIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    asio::io_context io;
    pid_t child = 0;
    std::thread([&] {
      SpawnRequest request{"/bin/sleep", {"1000"}};
      request.die_with_parent = true;
      auto spawned = ChildProcess::spawn(io.get_executor(), request);
      if (spawned) child = static_cast<pid_t>(spawned->process->pid());
    }).join();
    [[maybe_unused]] auto written = ::write(report[1], &child, sizeof child);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = 0;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(running(child)) << "ended with the thread that started it";

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(ends(child));
  if (running(child)) ::kill(child, SIGKILL);
}

TEST(ProcessText, ErrorNamesAndCoreDumps) {
  EXPECT_EQ(os_error_name_text(std::error_code(ESRCH, std::system_category())), "ESRCH: No such process");
  EXPECT_EQ(describe({ExitStatus::Kind::Signaled, SIGSEGV, true}), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace scheduler::common::process
