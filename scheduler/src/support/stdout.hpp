#pragma once

// Standard output is shared by the log and the forwarded output of the worker
// processes. Everyone who writes lines there takes the one lock below, so a
// line is never split by another writer's text.

#include <unistd.h>

#include <mutex>
#include <string_view>

namespace scheduler::support {

// The process-wide lock over whole-line writes to standard output.
std::mutex& stdout_lock();

// Writes all of `text` to `fd` under stdout_lock(), retrying short writes and
// interrupted calls. A failing output (closed, full disk) drops the text:
// there is nowhere left to report it, and it must not bring the server down.
void write_whole(std::string_view text, int fd = STDOUT_FILENO);

}  // namespace scheduler::support
