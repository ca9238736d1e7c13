#pragma once

// What a worker writes to its standard output and error is shown on the
// server's standard output, line by line, behind the worker's name.

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace scheduler::supervisor {

// Index into the six prefix colours for a worker name: h = h * 31 + byte over
// the name's bytes (wrapping at 2^64), modulo 6.
std::size_t color_index(std::string_view name);

// The colour sequence for a worker's prefix when `fd` (the server's standard
// output) is a terminal; empty text otherwise.
std::string worker_color(std::string_view name, int fd = STDOUT_FILENO);

// "{name} | " without colour; with one, the colour, the name, " |", the
// reset sequence, then one blank.
std::string output_prefix(std::string_view name, std::string_view color);

// Reads one output pipe of a worker to its end and writes each line, behind
// the prefix, to `output_fd` as one whole write under the standard-output
// lock. A line ends at a newline; one carriage return before the newline is
// dropped; a last line without a newline is shown when not empty. Bytes that
// are not valid UTF-8 are shown as U+FFFD, and reading goes on, so the worker
// never meets a closed pipe while it lives. Ends silently at the end of input
// or on a read error.
boost::asio::awaitable<void> forward_output(boost::asio::posix::stream_descriptor pipe, std::string name,
                                            std::string color, int output_fd = STDOUT_FILENO);

}  // namespace scheduler::supervisor
