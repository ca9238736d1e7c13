#include "main/cli.hpp"

#include <limits>
#include <ostream>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace scheduler::main {
namespace {

constexpr const char* kDbUrlHelp =
    "Database URL (SQLite or PostgreSQL) Examples: sqlite:///tmp/scheduler.db "
    "postgres://user:password@localhost/scheduler "
    "Defaults to sqlite://scheduler-{port}.db when not specified";

// A decimal whole number with an optional leading "+" and nothing else (no
// blanks, no sign "-", no base prefix), no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

CLI::Validator whole_number_up_to(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (parse_decimal(text, max)) return {};
        return fmt::format("invalid value '{}': expected a whole number from 0 to {}", text, max);
      },
      "", "WholeNumber");
}

CLI::Validator ip_address() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        boost::system::error_code ec;
        boost::asio::ip::make_address(text, ec);
        if (!ec) return {};
        return fmt::format("invalid value '{}': expected an IP address", text);
      },
      "", "IpAddress");
}

std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", e.what(),
                     app->get_name());
}

}  // namespace

std::unique_ptr<CLI::App> Cli::command(Cli& into) {
  auto app = std::make_unique<CLI::App>("Loomwright scheduler with optional worker supervision", "loomwright");
  app->set_version_flag("-V,--version", fmt::format("loomwright {}", kVersion));
  app->failure_message(failure_message);

  constexpr auto u16_max = std::numeric_limits<std::uint16_t>::max();
  constexpr auto word_max = std::numeric_limits<std::size_t>::max();

  app->add_option_function<std::string>(
         "-p,--port",
         [&into](const std::string& v) { into.port = static_cast<std::uint16_t>(*parse_decimal(v, u16_max)); },
         "Port to listen on")
      ->type_name("PORT")
      ->envname("LOOMWRIGHT_PORT")
      ->default_str("9456")
      ->check(whole_number_up_to(u16_max));
  app->add_option_function<std::string>(
         "--bind", [&into](const std::string& v) { into.bind = boost::asio::ip::make_address(v); },
         "IP address to listen on")
      ->type_name("ADDRESS")
      ->envname("LOOMWRIGHT_BIND")
      ->default_str("127.0.0.1")
      ->check(ip_address());
  app->add_option_function<std::string>(
         "--db-url", [&into](const std::string& v) { into.db_url = v; }, kDbUrlHelp)
      ->type_name("DB_URL")
      ->envname("DATABASE_URL");
  app->add_option_function<std::string>(
         "--wiki-index-dir", [&into](const std::string& v) { into.wiki_index_dir = v; },
         "Directory for wiki search index files. Defaults to wiki-index-{port}/ when not specified")
      ->type_name("WIKI_INDEX_DIR")
      ->envname("LOOMWRIGHT_WIKI_INDEX_DIR");
  app->add_option_function<std::string>(
         "--workers", [&into](const std::string& v) { into.workers = *parse_decimal(v, word_max); },
         "Number of worker processes to supervise (0 = standalone scheduler)")
      ->type_name("WORKERS")
      ->default_str("0")
      ->check(whole_number_up_to(word_max));
  app->add_option_function<std::string>(
         "--max-connections",
         [&into](const std::string& v) {
           const std::size_t cap = *parse_decimal(v, word_max);
           into.max_connections = cap == 0 ? std::nullopt : std::optional<std::size_t>(cap);
         },
         "Most client connections held at once (0 = derived from the open-file limit)")
      ->type_name("MAX_CONNECTIONS")
      ->envname("LOOMWRIGHT_MAX_CONNECTIONS")
      ->default_str("0")
      ->check(whole_number_up_to(word_max));
  app->add_option_function<std::string>(
         "--worker-poll-interval", [&into](const std::string& v) { into.worker_poll_interval = v; },
         "Worker sync polling interval (e.g., '1s', '500ms')")
      ->type_name("WORKER_POLL_INTERVAL");

  auto* setup = app->add_flag("--setup", into.setup, "Run SDK setup (delegates to worker binary)")
                    ->group("Setup")
                    ->disable_flag_override();
  app->add_flag("--status", into.status, "Show installed SDK status without installing (use with --setup)")
      ->group("Setup")
      ->disable_flag_override()
      ->needs(setup);
  return app;
}

std::expected<Cli, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err) {
  Cli cli;
  auto app = Cli::command(cli);
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser's own codes are many; the process knows two.
    const int code = app->exit(e, out, err);
    return std::unexpected(CliExit{code == 0 ? 0 : 2});
  }
  return cli;
}

}  // namespace scheduler::main
