#pragma once

// The server's names for the child-process helpers it shares with the worker
// program (common/process.hpp).

#include "common/process.hpp"

namespace scheduler::supervisor {

using common::process::ChildProcess;
using common::process::describe;
using common::process::ExitStatus;
using common::process::os_error_name_text;
using common::process::os_error_text;
using common::process::Spawned;
using common::process::SpawnRequest;

}  // namespace scheduler::supervisor
