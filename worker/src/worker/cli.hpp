#pragma once

// The worker's command line. The server starts it as
//   loomwright-worker --scheduler-url http://127.0.0.1:PORT [--interval TEXT]
// and runs it once as `loomwright-worker --setup [--status]` for the operator.

#include <chrono>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace worker {

struct Options {
  std::string scheduler_url;
  // Pause between two syncs that found nothing to do.
  std::chrono::milliseconds interval{1000};
  bool setup = false;
  bool status = false;
};

// The process ends at once with this status (help: 0, usage error: 2).
struct CliExit {
  int code = 0;
};

// "500ms", "2s", "1.5s", "1m", "1h"; a bare number counts as seconds. The
// result is above zero and at most one hour.
std::expected<std::chrono::milliseconds, std::string> parse_interval(std::string_view text);

std::expected<Options, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                   std::ostream& err);

}  // namespace worker
