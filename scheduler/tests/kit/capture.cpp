/*
 * Runs `fn` with standard output pointed at a pipe and returns what it wrote, while a second
 * thread drains the pipe as it fills.
 */
#include "kit/capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace lwtest {

std::string capture_stdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string text;
  // The reader runs alongside `fn`, so output larger than the pipe's buffer cannot block the
  // writes.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  });
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  fn();
  ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return text;
}

}  // namespace lwtest
