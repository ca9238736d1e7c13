#pragma once

// What /proc tells of a running process (the real server, the programs it
// runs), read while the process may end at any moment.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lwtest {

// The text of /proc/<pid>/<name>; empty when it cannot be read (the process
// ended in between).
std::string proc_text(pid_t pid, std::string_view name);

// The value of a "Name:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view name);

// The peak resident memory of a process (VmHWM), in bytes; a process whose
// peak cannot be read fails the calling test and counts 0.
std::uint64_t peak_memory(pid_t pid);

}  // namespace lwtest
