/*
 * Checks parsing of RFC 3339 timestamps into UTC, in a lenient form and a strict one, the exact
 * error text for each kind of bad input, the four output formats, and that formatted text reads
 * back to the same instant. The helper at builds expected values from calendar fields so cases
 * state plain UTC times.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

namespace scheduler::support {
namespace {

using namespace std::chrono;

// Builds a UTC instant from civil date and time; the day count comes from the year/month/day, then
// hours down to microseconds are added.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(Rfc3339, ParsesAnyOffsetIntoUtc) {
  const UtcTime base = at(2025, 3, 1, 8, 5, 9);
  // Every offset case lands on the same instant: 23:35:09 at -08:30 adds 8h30m, giving 08:05:09 on
  // 1 March, since 2025 has no 29 February.
  const std::pair<std::string_view, UtcTime> cases[] = {
      {"2025-03-01T08:05:09Z", base},
      {"2025-03-01T10:05:09+02:00", base},
      {"2025-02-28T23:35:09-08:30", base},
      {"2025-03-01T08:05:09+00:00", base},
      {"2025-03-01t08:05:09z", base},
      {"2025-03-01 08:05:09Z", base},
      {"2025-03-01T08:05:09.5Z", base + milliseconds(500)},
      {"2025-03-01T08:05:09.123456789+00:00", base + microseconds(123456)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.25Z", at(1969, 12, 31, 23, 59, 59, 250000)},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotATimestamp) {
  // A missing offset reports premature end, a wrong separator or an offset without a colon reports
  // invalid characters, and a 29 February in 2025 or an hour or offset of 24 reports out of range.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T08:05:09", "premature end of input"},
      {"2025-03-01T08:05:09.", "premature end of input"},
      {"not a date", "input contains invalid characters"},
      {"2025/03/01T08:05:09Z", "input contains invalid characters"},
      {"2025-03-01T08:05:09+0200", "input contains invalid characters"},
      {"2025-03-01 08:05:09", "premature end of input"},
      {"2025-03-01T08:05:09Zjunk", "trailing input"},
      {"2025-13-01T08:05:09Z", "input is out of range"},
      {"2025-02-29T08:05:09Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T08:05:09+24:00", "input is out of range"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(Rfc3339, StrictFormIsTheDateTimeGrammarOnly) {
  // Everything the lenient reader takes, read the same way, but a space where
  // the "T" belongs; and nothing the lenient reader refuses.
  const std::string_view same[] = {"2025-03-01T08:05:09Z", "2025-03-01t08:05:09z", "2025-02-28T23:35:09-08:30",
                                   "2025-03-01T08:05:09.123456789+00:00", "0001-01-01T00:00:00Z"};
  for (std::string_view text : same) {
    auto strict = parse_rfc3339_strict(text);
    ASSERT_TRUE(strict.has_value()) << text << ": " << strict.error();
    EXPECT_EQ(*strict, parse_rfc3339(text).value()) << text;
  }
  const std::string_view refused[] = {"2025-03-01 08:05:09Z", "2025-03-01T08:05:09", "yesterday", "",
                                      "2025-03-01T08:05:09.Z", "2025-03-01T08:05:60Z"};
  // Besides the space separator, the strict form refuses an empty fraction and a seconds field of
  // 60.
  for (std::string_view text : refused) EXPECT_FALSE(parse_rfc3339_strict(text).has_value()) << text;
}

TEST(Rfc3339, FormatsInEachForm) {
  const UtcTime t = at(2025, 3, 1, 8, 5, 9, 123456);
  // The offset form drops the fraction entirely, while the micros form always writes six digits.
  EXPECT_EQ(format_rfc3339_offset(t), "2025-03-01T08:05:09+00:00");
  EXPECT_EQ(format_rfc3339_micros_z(t), "2025-03-01T08:05:09.123456Z");
  EXPECT_EQ(format_sql_seconds(t), "2025-03-01 08:05:09");
  EXPECT_EQ(format_sql_micros_utc(t), "2025-03-01 08:05:09.123456+00");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(format_rfc3339_micros_z(at(1969, 12, 31, 23, 59, 59, 250000)), "1969-12-31T23:59:59.250000Z");
}

TEST(Rfc3339, FormattedTextParsesBack) {
  // The instant is cut to microseconds first because the micros form keeps only six digits.
  const UtcTime t = floor<microseconds>(now_utc());
  EXPECT_EQ(parse_rfc3339(format_rfc3339_micros_z(t)), t);
  // The offset form loses the sub-second part, so it reads back as the instant cut to whole
  // seconds.
  EXPECT_EQ(parse_rfc3339(format_rfc3339_offset(t)), floor<seconds>(t));
}

}  // namespace
}  // namespace scheduler::support
