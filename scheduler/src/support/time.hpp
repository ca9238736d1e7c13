#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace scheduler::support {

// An instant in UTC with microsecond precision; every timestamp of the system.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

UtcTime now_utc();

// Parses RFC 3339 ("2025-03-01T08:05:09Z", "...09.123456+02:00"), converting to UTC.
// The error is a one-line description of what did not parse.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// "2025-03-01T08:05:09+00:00" (whole seconds), as API records write timestamps.
std::string format_rfc3339_offset(UtcTime t);
// "2025-03-01T08:05:09.123456Z", as log lines write them.
std::string format_rfc3339_micros_z(UtcTime t);

}  // namespace scheduler::support
