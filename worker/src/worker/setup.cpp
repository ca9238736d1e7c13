/*
 * Runs the worker's setup checks, git on PATH and a usable projects directory, and prints one line
 * per check with 0 or 1 as the exit code. With status_only nothing is created; the nearest
 * existing ancestor of the directory is tested for access instead.
 */
#include "worker/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "common/storage_paths.hpp"
#include "worker/agent_command.hpp"

namespace worker {
namespace {

namespace fs = std::filesystem;

SetupCheck check_git() {
  // An unset PATH is searched as an empty one rather than passing null on.
  const char* path = std::getenv("PATH");
  auto git = find_program("git", path != nullptr ? path : "");
  if (!git) return {"git", false, "not found on PATH; install git"};
  return {"git", true, git->string()};
}

// The directory exists or, with `status_only`, could be created: its nearest
// existing ancestor is writable.
SetupCheck check_work_dir(bool status_only) {
  const std::string name = "work directory";
  if (status_only) {
    const fs::path dir = scheduler::common::paths::projects_dir();
    std::error_code ec;
    fs::path probe = dir;
    while (!fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path()) probe = probe.parent_path();
    // The loop above climbs to the nearest existing ancestor: for /a/b/c where only /a exists,
    // probe ends at /a. At the root the parent equals itself, so it stops there.
    if (!fs::is_directory(probe, ec)) return {name, false, fmt::format("{}: {} is not a directory", dir.string(), probe.string())};
    // Creating entries needs both write and search permission on the ancestor.
    if (::access(probe.c_str(), W_OK | X_OK) != 0) {
      return {name, false, fmt::format("{}: {} is not writable", dir.string(), probe.string())};
    }
    return {name, true, probe == dir ? dir.string() : fmt::format("{} (will be created)", dir.string())};
  }

  auto dir = scheduler::common::paths::ensure_projects_dir();
  if (!dir) return {name, false, dir.error()};
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return {name, false, fmt::format("{}: cannot create: {}", dir->string(), ec.message())};
  // Proves the directory is writable by writing into it.
  std::string probe = (*dir / ".loomwright-worker-XXXXXX").string();
  // mkstemp fills in the XXXXXX in place and creates a file of that new name.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return {name, false, fmt::format("{}: not writable: {}", dir->string(), std::strerror(errno))};
  ::close(fd);
  ::unlink(probe.c_str());
  return {name, true, dir->string()};
}

}  // namespace

std::vector<SetupCheck> run_setup_checks(bool status_only) { return {check_git(), check_work_dir(status_only)}; }

int run_setup(bool status_only, std::ostream& out) {
  bool ready = true;
  for (const auto& check : run_setup_checks(status_only)) {
    // "ok" is padded to the width of "missing" so the check names line up.
    out << fmt::format("{} {}: {}\n", check.ok ? "ok     " : "missing", check.name, check.detail);
    // Every check is printed even after one fails.
    ready = ready && check.ok;
  }
  out << (ready ? "ready to run agents\n" : "not ready to run agents\n");
  out.flush();
  return ready ? 0 : 1;
}

}  // namespace worker
