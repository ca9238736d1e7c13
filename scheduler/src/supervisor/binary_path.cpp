/*
 * Chooses the worker program's path: the file beside the resolved running executable if it exists,
 * otherwise a fixed relative path.
 */
#include "supervisor/binary_path.hpp"

#include <system_error>

namespace scheduler::supervisor {

std::filesystem::path worker_binary_path() {
  std::error_code ec;
  // On Linux this link names the running executable's resolved path; on any error the fallback
  // path is used.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return worker_binary_path_for(ec ? std::nullopt : std::optional(std::move(exe)));
}

std::filesystem::path worker_binary_path_for(const std::optional<std::filesystem::path>& exe) {
  if (exe) {
    std::filesystem::path dir = exe->parent_path();
    // A bare file name such as "server" has an empty parent, which would otherwise yield
    // "loomwright-worker" with no directory.
    if (dir.empty()) dir = ".";
    std::filesystem::path beside = dir / "loomwright-worker";
    std::error_code ec;
    // status() follows symbolic links, so a dangling one counts as absent.
    if (std::filesystem::exists(std::filesystem::status(beside, ec))) return beside;
  }
  return "./bin/loomwright-worker";
}

}  // namespace scheduler::supervisor
