#pragma once

// Where the per-project data of executions and sessions lives on disk:
//
//   projects root / {project} / "executions" / {execution} / "sessions" / {session}
//
// The projects root is LOOMWRIGHT_PROJECTS_DIR, else $HOME/.loomwright/projects,
// else /tmp/.loomwright/projects. Both variables are read on every call, and a
// value that is not valid UTF-8 counts as unset.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace scheduler::common::paths {

// These only compute paths: they create nothing, check nothing, never fail.
std::filesystem::path projects_dir();
std::filesystem::path execution_dir(std::string_view project_id, std::string_view execution_id);
std::filesystem::path session_dir(std::string_view project_id, std::string_view execution_id,
                                  std::string_view session_id);

// The projects root, made safe to create directories under. When neither
// variable is set the root lies in the world-writable /tmp, where another user
// could have planted it first: it is then created with mode 0700 (both
// ".loomwright" and "projects") and refused when either is a symbolic link, not
// a directory, owned by another user or writable by other users. Any other
// root is returned as it is; whoever creates directories under it reports its
// own failures.
std::expected<std::filesystem::path, std::string> ensure_projects_dir();

// The checks of ensure_projects_dir for a fallback home of `home`.
std::expected<std::filesystem::path, std::string> ensure_private_projects_dir(const std::filesystem::path& home);

// Creates `dir` with mode 0700 unless it exists, then insists that it is a
// real directory owned by this user that no other user may write to: a
// symbolic link, anything else, a directory of another user, or one with the
// group or other write bit is refused, the error naming `dir`. For places in
// a world-writable directory that another user could have planted first.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace scheduler::common::paths
