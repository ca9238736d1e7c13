/*
 * Parses RFC 3339 timestamps with a hand-written scanner whose errors are fixed texts, and formats
 * UtcTime values in four layouts. Both public parsers call `parse`; they differ only in whether a
 * space may separate date and time. Every formatter first splits the instant into civil fields
 * through `civil` and then picks which fields and which zone suffix to print.
 */
#include "support/time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace scheduler::support {

namespace {

using namespace std::chrono;

// Static texts, so the inner helpers return a string_view; the public wrappers copy it into
// std::string.
constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// Reads exactly `width` decimal digits starting at `pos`.
std::expected<int, std::string_view> digits(std::string_view text, std::size_t& pos, std::size_t width) {
  // This assumes pos ≤ size. Example: reading a month from "2025-0" hits the end and gives
  // kPremature, while "2025-x" gives kInvalid.
  if (text.size() - pos < width) {
    // A short field that holds a non-digit is a bad character, not a short input.
    for (std::size_t i = pos; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::unexpected(kInvalid);
    }
    return std::unexpected(kPremature);
  }
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::unexpected(kInvalid);
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

// Consumes one character from `allowed`; running out of input is kPremature, not kInvalid.
std::expected<void, std::string_view> expect_char(std::string_view text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size()) return std::unexpected(kPremature);
  if (allowed.find(text[pos]) == std::string_view::npos) return std::unexpected(kInvalid);
  ++pos;
  return {};
}

// `strict`: the date-time of RFC 3339 itself ("T" or "t" between date and
// time); otherwise a space is taken there too, as databases write it.
std::expected<UtcTime, std::string_view> parse(std::string_view text, bool strict) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year) return std::unexpected(year.error());
  if (auto r = expect_char(text, pos, "-"); !r) return std::unexpected(r.error());
  auto month = digits(text, pos, 2);
  if (!month) return std::unexpected(month.error());
  if (auto r = expect_char(text, pos, "-"); !r) return std::unexpected(r.error());
  auto day = digits(text, pos, 2);
  if (!day) return std::unexpected(day.error());
  // The lenient mode also accepts a space here, as in "2025-03-01 08:05:09Z".
  if (auto r = expect_char(text, pos, strict ? "Tt" : "Tt "); !r) return std::unexpected(r.error());
  auto hour = digits(text, pos, 2);
  if (!hour) return std::unexpected(hour.error());
  if (auto r = expect_char(text, pos, ":"); !r) return std::unexpected(r.error());
  auto minute = digits(text, pos, 2);
  if (!minute) return std::unexpected(minute.error());
  if (auto r = expect_char(text, pos, ":"); !r) return std::unexpected(r.error());
  auto second = digits(text, pos, 2);
  if (!second) return std::unexpected(second.error());

  // Any number of fraction digits is read. Each digit is weighted by `scale`, which reaches 0
  // after the sixth digit, so extra digits are truncated. Example: ".1234567" gives 123456.
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A "." with no digit after it is rejected: kPremature at end of input, otherwise kInvalid.
    if (pos == start) return std::unexpected(pos == text.size() ? kPremature : kInvalid);
  }

  int offset_minutes = 0;
  // A zone is required in both modes; text ending after the seconds is kPremature.
  if (pos >= text.size()) return std::unexpected(kPremature);
  char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
    offset_minutes = 0;
  } else if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh) return std::unexpected(oh.error());
    if (auto r = expect_char(text, pos, ":"); !r) return std::unexpected(r.error());
    auto om = digits(text, pos, 2);
    if (!om) return std::unexpected(om.error());
    // The offset is checked only after it has been read, so its syntax errors are reported first.
    if (*oh > 23 || *om > 59) return std::unexpected(kOutOfRange);
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else {
    return std::unexpected(kInvalid);
  }
  // Anything after the offset, such as "Z " or "+02:00x", is kTrailing.
  if (pos != text.size()) return std::unexpected(kTrailing);

  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // Range checks come after all syntax checks. `ok()` rejects dates like February 30, and a leap
  // second "60" is out of range.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::unexpected(kOutOfRange);

  UtcTime local = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) + microseconds(micros);
  // The offset is subtracted to reach UTC. Example: 08:05:09+02:00 becomes 06:05:09Z, and -01:30
  // adds 90 minutes.
  return local - minutes(offset_minutes);
}

struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second, micros;
};

// `floor<days>` rounds instants before 1970 toward the earlier day, so `rest` always lies in [0,
// 24h) and the time-of-day fields stay non-negative.
Civil civil(UtcTime t) {
  auto day_start = floor<days>(t);
  year_month_day ymd{day_start};
  auto rest = t - day_start;
  hh_mm_ss<microseconds> hms{rest};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count()), static_cast<long>(hms.subseconds().count())};
}

}  // namespace

// Truncated to microseconds so the clock value fits UtcTime's precision.
UtcTime now_utc() { return floor<microseconds>(system_clock::now()); }

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  auto parsed = parse(text, /*strict=*/false);
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  return *parsed;
}

std::expected<UtcTime, std::string> parse_rfc3339_strict(std::string_view text) {
  auto parsed = parse(text, /*strict=*/true);
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  return *parsed;
}

// The microseconds are dropped, not rounded.
std::string format_rfc3339_offset(UtcTime t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string format_rfc3339_micros_z(UtcTime t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.micros);
}

// Whole seconds without a zone; the reader is expected to treat the value as UTC.
std::string format_sql_seconds(UtcTime t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string format_sql_micros_utc(UtcTime t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.micros);
}

}  // namespace scheduler::support
