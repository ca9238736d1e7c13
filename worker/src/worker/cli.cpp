/*
 * Parses the worker's command line with CLI11 and reads interval texts into milliseconds. Option
 * errors and help are turned into a CliExit status instead of ending the process, and
 * --scheduler-url is required only when --setup is absent.
 */
#include "worker/cli.hpp"

#include <charconv>
#include <cmath>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace worker {
namespace {

constexpr std::chrono::milliseconds kLongestInterval = std::chrono::hours(1);

// Replaces CLI11's error text with a one-line error, a short usage line and a pointer to --help.
std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", e.what(),
                     app->get_name());
}

}  // namespace

// Splits the text at the first character that is neither a digit nor a dot, reads the leading part
// as a number, and scales it by the unit that follows.
std::expected<std::chrono::milliseconds, std::string> parse_interval(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(
        fmt::format("invalid interval '{}': expected a number with a unit, such as '500ms', '2s' or '1m'", text));
  };
  std::size_t unit_at = 0;
  while (unit_at < text.size() && ((text[unit_at] >= '0' && text[unit_at] <= '9') || text[unit_at] == '.')) ++unit_at;
  const std::string_view number = text.substr(0, unit_at);
  const std::string_view unit = text.substr(unit_at);
  // Refuses forms such as "", ".5s" and "5.s" before conversion.
  if (number.empty() || number.front() == '.' || number.back() == '.') return invalid();
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars must consume the whole number part, so "1.2.3s" is refused.
  if (ec != std::errc{} || end != number.data() + number.size()) return invalid();

  double ms_per_unit = 0;
  if (unit == "ms") {
    ms_per_unit = 1;
  } else if (unit.empty() || unit == "s") {
    ms_per_unit = 1000;
  } else if (unit == "m") {
    ms_per_unit = 60'000;
  } else if (unit == "h") {
    ms_per_unit = 3'600'000;
  } else {
    return invalid();
  }
  // Rounds to the nearest millisecond: "1.5ms" gives 2, "0.4ms" gives 0 and is then refused.
  const double ms = std::round(value * ms_per_unit);
  if (ms < 1) return std::unexpected(fmt::format("invalid interval '{}': must be at least 1ms", text));
  // "1h" and "60m" equal the limit and pass; "61m" is refused.
  if (ms > static_cast<double>(kLongestInterval.count())) {
    return std::unexpected(fmt::format("invalid interval '{}': must be at most 1h", text));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::expected<Options, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                   std::ostream& err) {
  Options options;
  CLI::App app("Loomwright worker: runs agent turns for a Loomwright scheduler", "loomwright-worker");
  app.failure_message(failure_message);

  auto* url = app.add_option("--scheduler-url", options.scheduler_url,
                             "Base URL of the scheduler, such as http://127.0.0.1:9456")
                  ->type_name("URL");
  // The dereference relies on the validator below having already refused any text parse_interval
  // cannot read.
  app.add_option_function<std::string>(
         "--interval",
         [&options](const std::string& text) { options.interval = *parse_interval(text); },
         "Pause between syncs that found nothing to do (e.g., '1s', '500ms')")
      ->type_name("INTERVAL")
      ->default_str("1s")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            auto parsed = parse_interval(text);
            // CLI11 treats an empty string from a validator as success and any other string as the
            // error message.
            return parsed ? std::string{} : parsed.error();
          },
          "", "Interval"));
  auto* setup = app.add_flag("--setup", options.setup, "Check what running agents needs on this machine and report it")
                    ->group("Setup")
                    ->disable_flag_override();
  app.add_flag("--status", options.status, "Only report, change nothing (use with --setup)")
      ->group("Setup")
      ->disable_flag_override()
      ->needs(setup);
  try {
    app.parse(argc, argv);
    // Thrown as a CLI11 error so it is reported and turned into status 2 like any other parse
    // failure.
    if (!options.setup && url->count() == 0) {
      throw CLI::RequiredError("--scheduler-url (unless --setup is given)");
    }
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    // Help exits with 0; every nonzero status CLI11 chooses becomes 2.
    return std::unexpected(CliExit{code == 0 ? 0 : 2});
  }
  return options;
}

}  // namespace worker
