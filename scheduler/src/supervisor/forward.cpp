/*
 * Copies each worker pipe's bytes to the server's output as prefixed lines. output_prefix builds
 * the label once from the name and an optional colour, and color_index picks that colour.
 * forward_output reads chunks, splits them at newlines and hands each line to write_line.
 * write_line repairs invalid UTF-8 and emits prefix, line and newline as a single write.
 */
#include "supervisor/forward.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/stdout.hpp"
#include "support/utf8.hpp"

namespace scheduler::supervisor {
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 6> kColors = {
    "\x1b[1;32m",  // bold green
    "\x1b[1;34m",  // bold blue
    "\x1b[1;35m",  // bold magenta
    "\x1b[1;36m",  // bold cyan
    "\x1b[1;33m",  // bold yellow
    "\x1b[1;31m",  // bold red
};
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::size_t kReadChunk = 8 * 1024;

void write_line(std::string_view prefix, std::string_view line, int output_fd) {
  std::string out;
  // This is only a hint; lossy conversion can make the line longer, for example when one bad byte
  // becomes the three-byte U+FFFD.
  out.reserve(prefix.size() + line.size() + 1);
  out += prefix;
  support::append_utf8_lossy(out, line);
  out += '\n';
  support::write_whole(out, output_fd);
}

}  // namespace

// For the name "a": h = 97, and 97 % 6 = 1 selects bold blue.
std::size_t color_index(std::string_view name) {
  std::uint64_t h = 0;
  for (const char c : name) h = h * 31 + static_cast<unsigned char>(c);
  return static_cast<std::size_t>(h % kColors.size());
}

std::string worker_color(std::string_view name, int fd) {
  // isatty returns 0 for files and pipes, so redirected output gets no escape sequences.
  if (::isatty(fd) == 0) return {};
  return std::string(kColors[color_index(name)]);
}

std::string output_prefix(std::string_view name, std::string_view color) {
  std::string prefix;
  if (color.empty()) {
    prefix += name;
    prefix += " | ";
  } else {
    prefix += color;
    prefix += name;
    prefix += " |";
    prefix += kReset;
    prefix += ' ';
  }
  return prefix;
}

asio::awaitable<void> forward_output(asio::posix::stream_descriptor pipe, std::string name, std::string color,
                                     int output_fd) {
  const std::string prefix = output_prefix(name, color);
  std::array<char, kReadChunk> chunk;
  // Bytes of the line being read; lines have no length limit.
  std::string pending;
  while (true) {
    // as_tuple returns the error instead of throwing, and the n bytes are appended before ec is
    // checked, so data that arrives together with an error is kept.
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Only the new bytes can hold a newline: the rest of `pending` has none.
    std::size_t scan = pending.size();
    pending.append(chunk.data(), n);
    std::size_t line_start = 0;
    // Each newline found ends a line that starts at line_start, and the next search starts just
    // after it.
    for (std::size_t nl = pending.find('\n', scan); nl != std::string::npos; nl = pending.find('\n', scan)) {
      std::string_view line(pending.data() + line_start, nl - line_start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      write_line(prefix, line, output_fd);
      line_start = scan = nl + 1;
    }
    // Only the unfinished tail stays: "ab\ncd" writes "ab" and leaves "cd" in pending.
    pending.erase(0, line_start);
    if (ec == asio::error::eof) {
      if (!pending.empty()) write_line(prefix, pending, output_fd);
      co_return;
    }
    // On errors other than end of input, any unfinished tail in pending is dropped without being
    // written.
    if (ec) co_return;
  }
}

}  // namespace scheduler::supervisor
