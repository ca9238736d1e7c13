/*
 * Checks RecoveryConfig::from_values, which reads three optional texts: recovery attempts, grace
 * period and liveness interval in seconds. A value that is missing, or is not plain decimal with
 * an optional sign, falls back to the defaults 2, 30 and 90. The attempts accept any int64,
 * negative included. The grace period is raised to at least 3 and the interval to at least 60;
 * both are lowered to at most 315360000, with a WARN line on stdout. Another test checks that this
 * cap keeps clock arithmetic in range.
 */
#include "main/recovery_config.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/capture.hpp"
#include "support/time.hpp"

namespace scheduler::main {
namespace {

TEST(RecoveryConfigTest, ParsesEachSettingWithItsDefaultAndLowerBound) {
  struct Case {
    const char* name;
    const char* attempts;
    const char* grace;
    const char* interval;
    RecoveryConfig expected;
  };
  // For example, "0", "0", "10" keeps 0 attempts, raises the grace to 3 and the interval to 60. A
  // negative period such as "-5" falls back to its default of 30 instead of being raised to 3.
  const Case cases[] = {
      {"unset", nullptr, nullptr, nullptr, {2, 30, 90}},
      {"values above the bounds", "5", "5", "61", {5, 5, 61}},
      {"bounds raise small values", "0", "0", "10", {0, 3, 60}},
      {"just under the bounds", "1", "2", "59", {1, 3, 60}},
      {"signs", "-1", "+4", "+120", {-1, 4, 120}},
      {"plus on the attempts", "+3", nullptr, nullptr, {3, 30, 90}},
      {"negative periods fall back", nullptr, "-5", "-70", {2, 30, 90}},
      {"not numbers", "3.0", "abc", "1m", {2, 30, 90}},
      {"blanks are not allowed", " 3", "5 ", " 90", {2, 30, 90}},
      {"empty and bare signs", "", "+", "-", {2, 30, 90}},
      {"doubled signs", "+-3", "++5", "+-70", {2, 30, 90}},
      {"overflow", "9223372036854775808", "18446744073709551616", "99999999999999999999", {2, 30, 90}},
      {"the longest periods", nullptr, "315360000", "315360000", {2, 315'360'000, 315'360'000}},
      {"periods past the longest are lowered to it", nullptr, "315360001", "9300000000",
       {2, 315'360'000, 315'360'000}},
      {"largest values", "-9223372036854775808", "18446744073709551615", "18446744073709551615",
       {INT64_MIN, 315'360'000, 315'360'000}},
      {"not UTF-8", "\xff", "\xfe", "\x80", {2, 30, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecoveryConfig got = RecoveryConfig::from_values(c.attempts, c.grace, c.interval);
    EXPECT_EQ(got.max_recovery_attempts, c.expected.max_recovery_attempts);
    EXPECT_EQ(got.recovery_grace_secs, c.expected.recovery_grace_secs);
    EXPECT_EQ(got.liveness_interval_secs, c.expected.liveness_interval_secs);
  }
}

// A period too long for the timers used to wrap around and end every wait at
// once, so scans ran back to back. The longest period still lies ahead on the
// monotonic clock, and its cut-off behind the current time.
TEST(RecoveryConfigTest, TheLongestPeriodFitsTheTimersAndTheCutOff) {
  // 315360000 seconds is ten 365-day years.
  const auto longest = std::chrono::seconds(315'360'000);
  const auto now = std::chrono::steady_clock::now();
  // Had the addition wrapped around, the result would lie before now plus one year.
  EXPECT_GT(now + longest, now + std::chrono::hours(24 * 365));
  const auto utc = support::now_utc();
  // The same check for the UTC clock, where a cut-off is the current time minus a period.
  EXPECT_LT(utc - longest, utc - std::chrono::hours(24 * 365));
}

TEST(RecoveryConfigTest, LoweringAPeriodIsLoggedOnceAtWarn) {
  struct Case {
    const char* grace;
    const char* interval;
    std::vector<std::string> warned;  // the fields named by the WARN lines, in order
  };
  const Case cases[] = {
      {"315360000", "90", {}},
      {"99999999999", "90", {"recovery_grace_secs"}},
      {"30", "18446744073709551615", {"liveness_interval_secs"}},
      {"18446744073709551615", "9300000000", {"recovery_grace_secs", "liveness_interval_secs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.grace) + " " + c.interval);
    const std::string out =
        lwtest::capture_stdout([&] { (void)RecoveryConfig::from_values(nullptr, c.grace, c.interval); });
    std::vector<std::string> warned;
    std::size_t start = 0;
    // Each stdout line must be one JSON object. When a final piece has no newline, find gives npos
    // and substr takes the rest of the text.
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      const auto line = nlohmann::json::parse(out.substr(start, end - start));
      start = end == std::string::npos ? out.size() : end + 1;
      // Every line must be WARN, so values within the cap log nothing at all.
      EXPECT_EQ(line["level"], "WARN");
      for (const char* field : {"recovery_grace_secs", "liveness_interval_secs"}) {
        if (!line["fields"].contains(field)) continue;
        warned.push_back(field);
        const std::string variable = std::string(field) == "recovery_grace_secs"
                                         ? "LOOMWRIGHT_RECOVERY_GRACE_SECS"
                                         : "LOOMWRIGHT_LIVENESS_INTERVAL_SECS";
        EXPECT_EQ(line["fields"]["message"], variable + " must be at most 315360000 seconds; using 315360000");
        // The field carries the raw text as given, not the lowered number.
        EXPECT_EQ(line["fields"][field], std::string(field) == "recovery_grace_secs" ? c.grace : c.interval);
      }
    }
    // The order matters: a grace warning comes before an interval warning.
    EXPECT_EQ(warned, c.warned) << out;
  }
}

}  // namespace
}  // namespace scheduler::main
