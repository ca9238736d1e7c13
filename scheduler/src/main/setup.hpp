#pragma once

#include <expected>

#include "main/cli.hpp"
#include "main/error_chain.hpp"

namespace scheduler::main {

// Setup mode: runs the worker program with "--setup" (and "--status" when
// asked) on the inherited terminal, environment and working directory, and
// blocks until it ends. Success only when it exits with status 0.
std::expected<void, ErrorChain> run_setup(const Cli& cli);

}  // namespace scheduler::main
