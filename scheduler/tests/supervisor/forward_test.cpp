/*
 * Tests forward_output, a coroutine that reads a worker's output from a pipe and writes each line
 * behind the "worker-1 | " prefix, plus the helpers that choose a prefix colour. The forward
 * helper writes all input into a pipe and closes the write end so the coroutine sees end of input.
 * It runs the io_context until the coroutine ends, then reads back the temporary file the
 * coroutine wrote to.
 */
#include "supervisor/forward.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace scheduler::supervisor {
namespace {

namespace asio = boost::asio;

// Runs one forwarder over `input` (written whole, then the pipe is closed) and
// returns what it wrote.
std::string forward(const std::string& input, const std::string& color = "") {
  int in[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  // The whole input is written before anything reads, so it must fit in the pipe buffer or the
  // write would block.
  EXPECT_LT(input.size(), 65536u) << "must fit the pipe";
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);

  std::FILE* out = std::tmpfile();
  asio::io_context io;
  asio::co_spawn(io, forward_output(asio::posix::stream_descriptor(io, in[0]), "worker-1", color, ::fileno(out)),
                 asio::detached);
  // run returns once the coroutine ends, which happens after end of input.
  io.run();

  std::string written;
  std::rewind(out);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) written.append(buf, n);
  std::fclose(out);
  return written;
}

TEST(ForwardOutput, WritesEachLineBehindThePrefix) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string long_line(20000, 'x');
  // The "é" is cut in two by the first 8 KiB read.
  const std::string split_char = std::string(8191, 'a') + "\xC3\xA9";
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"lines", "one\ntwo\n", "worker-1 | one\nworker-1 | two\n"},
      {"carriage return before newline", "abc\r\n", "worker-1 | abc\n"},
      {"only one carriage return dropped", "abc\r\r\n", "worker-1 | abc\r\n"},
      {"last line without newline", "abc\ndef", "worker-1 | abc\nworker-1 | def\n"},
      {"empty line is the prefix alone", "\n", "worker-1 | \n"},
      {"no output", "", ""},
      {"invalid UTF-8 replaced, reading goes on", "bad \xFF\xFE x\nnext\n",
       "worker-1 | bad " + replacement + replacement + " x\nworker-1 | next\n"},
      {"character across reads", split_char + "\n", "worker-1 | " + split_char + "\n"},
      {"line longer than a read", long_line + "\n", "worker-1 | " + long_line + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forward(c.input), c.expected);
  }
}

TEST(ForwardOutput, ColouredPrefixResetsBeforeTheBlank) {
  // The colour code comes before the name and the reset code before the blank, so the line text
  // stays uncoloured.
  EXPECT_EQ(forward("abc\n", "\x1b[1;33m"), "\x1b[1;33mworker-1 |\x1b[0m abc\n");
}

TEST(WorkerColor, HashOfTheNamePicksTheColour) {
  // The expected indices for worker-1 to worker-12 all fall between 0 and 5.
  const std::size_t expected[] = {4, 5, 0, 1, 2, 3, 4, 5, 0, 4, 5, 0};
  for (std::size_t number = 1; number <= 12; ++number) {
    EXPECT_EQ(color_index("worker-" + std::to_string(number)), expected[number - 1]) << number;
  }
}

TEST(WorkerColor, OnlyOnATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A pipe is not a terminal, so no colour is used.
  EXPECT_EQ(worker_color("worker-1", fds[1]), "");
  ::close(fds[0]);
  ::close(fds[1]);

  // A pseudo-terminal pair makes the opened slave end a real terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  // worker-1 and worker-2 get different codes.
  EXPECT_EQ(worker_color("worker-1", terminal), "\x1b[1;33m");
  EXPECT_EQ(worker_color("worker-2", terminal), "\x1b[1;31m");
  ::close(terminal);
  ::close(master);
}

}  // namespace
}  // namespace scheduler::supervisor
