/*
 * Runs the worker binary in setup mode as a child process and waits for it to end. The child is
 * spawned with posix_spawn, the inherited environment and descriptors, and SIGPIPE reset to its
 * default action. The way it ended becomes success or an ErrorChain.
 */
#include "main/setup.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "supervisor/binary_path.hpp"

extern char** environ;

namespace scheduler::main {

std::expected<void, ErrorChain> run_setup(const Cli& cli) {
  const std::string path = supervisor::worker_binary_path().string();

  std::vector<std::string> args{path, "--setup"};
  if (cli.status) args.emplace_back("--status");
  std::vector<char*> argv;
  // The pointers point into `args`' strings, so `args` must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The server ignores SIGPIPE for itself; the worker gets the usual default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without this flag, the set given to setsigdefault is not applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno. Null file actions leave
  // the child with the parent's descriptors.
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(with_context(fmt::format("failed to run {}", path),
                                        fmt::format("{} (os error {})", std::strerror(rc), rc)));
  }

  int status = 0;
  // A signal interrupting the wait is retried, not reported as a failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      const int err = errno;
      return std::unexpected(with_context(fmt::format("failed to run {}", path),
                                          fmt::format("{} (os error {})", std::strerror(err), err)));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // A program ended by a signal has no exit code of its own to show.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return std::unexpected(ErrorChain(fmt::format("worker setup failed with exit code {}", code)));
}

}  // namespace scheduler::main
