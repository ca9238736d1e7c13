#pragma once

// Waiting for a state instead of sampling it: a test that expects something
// to happen after an action (a socket closed by the server, a row written, a
// process ended) polls for it up to a deadline, and asserts on the result.
//
//   EXPECT_TRUE(lwtest::eventually([&] { return client.closed_by_server(); }));

#include <chrono>
#include <functional>

#include "kit/http_client.hpp"

namespace lwtest {

// Checks `done` every `step` until it holds or `limit` passes; whether it
// held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kHttpWaitLimit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace lwtest
