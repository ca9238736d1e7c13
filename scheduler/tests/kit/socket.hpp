#pragma once

// Raw TCP connections to a server on this machine, for tests that hold
// sockets in states no HTTP client would leave them in.

#include <cstdint>
#include <optional>

namespace lwtest {

// A socket connected to 127.0.0.1:`port`, with its receive buffer set to
// `receive_buffer` bytes before connecting when given (so that the window the
// server sees is small from the start). The caller closes it. Throws
// std::runtime_error when the socket cannot be made or the connection fails.
int connect_loopback(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);

}  // namespace lwtest
