#pragma once

// The real server program with real workers, as the end-to-end tests and the
// crash harness start it: a free port, the given database, its index,
// projects and working directories under `dir`, and none of the caller's own
// settings leaking in.
//
//   lwtest::Process server = lwtest::Process::start(LOOMWRIGHT_BIN, lwtest::real_server_options(url, dir, 2));
//   std::optional<std::uint16_t> port = lwtest::wait_until_ready(server);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/process.hpp"

namespace lwtest {

// The start of the log message that says the server serves.
inline constexpr std::string_view kReadyPrefix = "Loomwright ready — scheduler and ";

// Workers poll every 100 ms; the wiki index lives in `dir`/index and projects
// in `dir`/projects; the server runs in `dir`. Callers add their own
// environment (the recovery periods, for one) to the result.
ProcessOptions real_server_options(const std::string& db_url, const std::filesystem::path& dir, int workers);

// Waits for the ready line and returns the port it names; nothing when the
// server ended or the limit passed first.
std::optional<std::uint16_t> wait_until_ready(Process& server, std::chrono::milliseconds limit = kProcessWaitLimit);

}  // namespace lwtest
