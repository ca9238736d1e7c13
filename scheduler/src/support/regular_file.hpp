#pragma once

// Reading a small file that someone else controls (a repository, a git
// directory, a worktree that an agent works in) without letting its owner
// make the reader wait or read elsewhere: no FIFO, device or socket is ever
// waited on, no symbolic link is followed, and no more than a bound is read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace scheduler::support {

struct FileReadError {
  // NotWritten: only copy_regular_file, whose copy could not be written.
  enum class Kind { Missing, NotRegular, TooLarge, Failed, NotWritten };
  Kind kind;
  // "{path} is not a regular file", "{path} is larger than {limit} bytes",
  // "cannot read {path}: {os error}" (also for Missing), "cannot write
  // {copy}: {os error}".
  std::string text;
};

// The whole content of the regular file at `path` (the last element not a
// symbolic link), at most `limit` bytes. Never blocks on the file's kind: it
// is opened without waiting and looked at before anything is read.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Copies the regular file at `path` (opened as read_regular_file opens it,
// at most `limit` bytes) into the new file `to` (mode 0600; an existing entry
// there is an error), through a small buffer: a file of any size costs the
// caller no more memory than that. Blocks of zeros are left as holes, so a
// sparse file costs no more disk than it costs its owner. The copy keeps the
// file's modification time (git tells a racily clean index entry by the
// index's own time). Returns the size copied; a partial copy is removed again.
std::expected<std::uintmax_t, FileReadError> copy_regular_file(const std::filesystem::path& path,
                                                               const std::filesystem::path& to, std::size_t limit);

}  // namespace scheduler::support
