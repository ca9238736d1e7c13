#pragma once

// Reading a small file that someone else controls (a repository, a git
// directory, a worktree that an agent works in) without letting its owner
// make the reader wait or read elsewhere: no FIFO, device or socket is ever
// waited on, no symbolic link is followed, and no more than a bound is read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace scheduler::support {

struct FileReadError {
  enum class Kind { Missing, NotRegular, TooLarge, Failed };
  Kind kind;
  // "{path} is not a regular file", "{path} is larger than {limit} bytes",
  // "cannot read {path}: {os error}" (also for Missing).
  std::string text;
};

// The whole content of the regular file at `path` (the last element not a
// symbolic link), at most `limit` bytes. Never blocks on the file's kind: it
// is opened without waiting and looked at before anything is read.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace scheduler::support
