/*
 * Turns three optional texts into a RecoveryConfig. The attempt count is parsed as a signed
 * decimal and takes its default when it does not parse. Each period is parsed as an unsigned
 * decimal, takes its default on failure, is raised to its minimum, then is capped at kMaxSecs with
 * a warning. from_env feeds the environment variables into from_values.
 */
#include "main/recovery_config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "support/log.hpp"

namespace scheduler::main {

namespace {

// Decimal digits with an optional leading "+" (and "-" when T is signed),
// nothing else, no blanks, no overflow.
template <class T>
std::optional<T> parse_decimal(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars would take the sign of "+-5".
    if (text.starts_with('-')) return std::nullopt;
  }
  // Rejects both "" and a lone "+".
  if (text.empty()) return std::nullopt;
  T parsed{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Trailing text fails here: "30s" stops at 's'. An out-of-range value fails through ec. For the
  // unsigned type, "-5" fails as invalid.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

std::uint64_t seconds_between(std::string_view variable, std::string_view field, const char* value,
                              std::uint64_t fallback, std::uint64_t minimum) {
  // "abc" for the grace period gives the default 30. "1" is raised to max(1, 3) = 3. An interval
  // of "0" becomes 60.
  const std::uint64_t seconds = std::max(parse_decimal<std::uint64_t>(value).value_or(fallback), minimum);
  if (seconds <= RecoveryConfig::kMaxSecs) return seconds;
  // Reached only when `value` parsed above kMaxSecs, since the fallbacks and minimums from_values
  // passes are all below it. So `value` is non-null here.
  log::warn("loomwright",
            fmt::format("{} must be at most {} seconds; using {}", variable, RecoveryConfig::kMaxSecs,
                        RecoveryConfig::kMaxSecs),
            {{field, std::string(value)}});
  return RecoveryConfig::kMaxSecs;
}

}  // namespace

RecoveryConfig RecoveryConfig::from_values(const char* max_recovery_attempts, const char* recovery_grace_secs,
                                           const char* liveness_interval_secs) {
  // A default-constructed config supplies each field's fallback, so the defaults are kept in one
  // place.
  const RecoveryConfig defaults;
  return RecoveryConfig{
      .max_recovery_attempts =
          parse_decimal<std::int64_t>(max_recovery_attempts).value_or(defaults.max_recovery_attempts),
      .recovery_grace_secs = seconds_between("LOOMWRIGHT_RECOVERY_GRACE_SECS", "recovery_grace_secs",
                                             recovery_grace_secs, defaults.recovery_grace_secs, kMinGraceSecs),
      .liveness_interval_secs =
          seconds_between("LOOMWRIGHT_LIVENESS_INTERVAL_SECS", "liveness_interval_secs", liveness_interval_secs,
                          defaults.liveness_interval_secs, kMinIntervalSecs),
  };
}

RecoveryConfig RecoveryConfig::from_env() {
  // An unset variable gives nullptr, which parse_decimal maps to the default.
  return from_values(std::getenv("LOOMWRIGHT_MAX_RECOVERY_ATTEMPTS"), std::getenv("LOOMWRIGHT_RECOVERY_GRACE_SECS"),
                     std::getenv("LOOMWRIGHT_LIVENESS_INTERVAL_SECS"));
}

}  // namespace scheduler::main
