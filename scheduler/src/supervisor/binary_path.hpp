#pragma once

#include <filesystem>
#include <optional>

namespace scheduler::supervisor {

// The worker program `loomwright-worker` beside the running executable (the
// executable's real location: symbolic links to it are resolved), when a file
// exists there (symbolic links followed); otherwise "./bin/loomwright-worker",
// resolved against the working directory when it is started. Never fails.
std::filesystem::path worker_binary_path();

// The same choice for an executable at `exe` (nothing: its path is unknown).
std::filesystem::path worker_binary_path_for(const std::optional<std::filesystem::path>& exe);

}  // namespace scheduler::supervisor
