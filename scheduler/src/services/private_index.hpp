#pragma once

// The private copy of a session's index that an IsolatedView diffs with, and
// the names that git refuses to enter into an index.
//
// A session writes the index of its checkout and everything beside it in its
// git directory. The server's copy must therefore depend on nothing there
// once it is made: a split index names a shared part ("sharedindex.<id>")
// that git would otherwise read from the session's git directory on every
// later run, so a swap of that part after the copy was checked would change
// what the diff reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/worktree.hpp"
#include "support/error.hpp"

namespace scheduler::worktree::private_index {

// The largest index copied, and the largest shared part of a split one: a
// monorepo's index runs to tens of megabytes. The copy streams through a
// small buffer, so the bound limits the disk and time a diff may spend on it,
// never the server's memory.
inline constexpr std::size_t kIndexLimit = std::size_t{128} << 20;

// Where the private copy lives and what it is made from.
struct Place {
  std::filesystem::path private_dir;  // the view's own directory (also its common directory)
  std::filesystem::path session_git_dir;
  std::string work_tree;
};

// Copies the session's index to `place.private_dir`/index and makes the copy
// self-contained: when git finds it split, the shared part it names is copied
// from the session's git directory too, and git writes the copy whole (with
// no split) in a git directory of the server's own, so that no later read of
// the copy reaches a file of the session's. Returns whether there was an
// index to copy (a checkout without one has an empty index). Failures:
//   Conflict "cannot copy the index: {reason}": the index or its shared part
//     is no regular file of bounded size, or is missing.
//   Database "cannot copy the index: {reason}": the copy cannot be written.
//   as run_git: git cannot read the copy (ValidationFailed with its message).
Result<bool> copy_self_contained(const Place& place, const GitOptions& options);

// Whether git enters a file of this name (relative, '/'-separated) into an
// index. Git refuses, and only warns ("Ignoring path"), a name with an empty,
// "." or ".." component, or one that a file system could take for ".git":
// ".git" in any letter case, also followed by dots or spaces, an NTFS short
// name "git~1", a stream suffix after ':', a backslash before such a name
// (a separator on Windows); a symbolic link also may not be ".gitmodules" or
// one of its NTFS forms. The same rule as git on this platform, so that the
// server can say which new files it leaves out.
bool git_records_name(std::string_view name, bool symbolic_link);

}  // namespace scheduler::worktree::private_index
