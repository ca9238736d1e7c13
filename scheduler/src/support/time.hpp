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
// Accepts "t" or a space for "T" and "z" for "Z"; digits past microseconds are
// truncated. The error is a one-line description of what did not parse.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// The RFC 3339 date-time grammar and nothing more: "T" or "t" between date and
// time, at least one digit after a ".", and an offset ("Z", "z" or +hh:mm /
// -hh:mm, at most 23:59) always. For timestamps that clients send.
std::expected<UtcTime, std::string> parse_rfc3339_strict(std::string_view text);

// "2025-03-01T08:05:09+00:00" (whole seconds), as API records write timestamps.
std::string format_rfc3339_offset(UtcTime t);
// "2025-03-01T08:05:09.123456Z", as log lines write them.
std::string format_rfc3339_micros_z(UtcTime t);

// "2025-03-01 08:05:09": the text SQLite's CURRENT_TIMESTAMP stores.
std::string format_sql_seconds(UtcTime t);
// "2025-03-01 08:05:09.123456+00": an instant PostgreSQL reads as timestamptz.
std::string format_sql_micros_utc(UtcTime t);

}  // namespace scheduler::support
