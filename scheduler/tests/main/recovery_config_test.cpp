#include "main/recovery_config.hpp"

#include <cstdint>

#include <gtest/gtest.h>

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
      {"largest values", "-9223372036854775808", "18446744073709551615", "18446744073709551615",
       {INT64_MIN, UINT64_MAX, UINT64_MAX}},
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

}  // namespace
}  // namespace scheduler::main
