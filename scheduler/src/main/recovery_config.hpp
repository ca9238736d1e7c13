#pragma once

// The recovery settings of the liveness scan, read once at start-up from the
// environment. A value that is unset or does not parse takes its default; the
// two periods are then raised to their lower bounds. Nothing is logged for a
// fallback or a raise. A period above kMaxSecs is lowered to it with a WARN:
// longer ones do not fit the timers' nanoseconds and would end a wait at once.

#include <cstdint>

namespace scheduler::main {

struct RecoveryConfig {
  // LOOMWRIGHT_MAX_RECOVERY_ATTEMPTS; 0 and negative values are used as given.
  std::int64_t max_recovery_attempts = 2;
  // LOOMWRIGHT_RECOVERY_GRACE_SECS: the wait before the first scan.
  std::uint64_t recovery_grace_secs = 30;
  // LOOMWRIGHT_LIVENESS_INTERVAL_SECS: the wait between scans.
  std::uint64_t liveness_interval_secs = 90;

  static constexpr std::uint64_t kMinGraceSecs = 3;
  static constexpr std::uint64_t kMinIntervalSecs = 60;
  // Ten years of 365 days: far below what a timer or a cut-off can hold.
  static constexpr std::uint64_t kMaxSecs = 315'360'000;

  // From the variables' values (nullptr: unset).
  static RecoveryConfig from_values(const char* max_recovery_attempts, const char* recovery_grace_secs,
                                    const char* liveness_interval_secs);
  // From the process environment.
  static RecoveryConfig from_env();
};

}  // namespace scheduler::main
