/*
 * Checks parse_command_line, which turns argv plus a few environment variables into either a Cli
 * or a CliExit that carries an exit status. Every case goes through parse, which pins the
 * environment with ScopedCliEnv, puts the program name first and captures what the parser writes
 * to its two streams. A table of cases compares each field of the result with an Expected whose
 * members default to what a bare command line yields. A case with no Expected must end in status 2
 * with usage text on the error stream. Help and version end with status 0 and print to the output
 * stream.
 */
#include "main/cli.hpp"

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scheduler::main {
namespace {

// These are the variables ScopedCliEnv clears and restores, so a value left in the developer's
// shell cannot reach a case that expects a default.
const char* const kCliVariables[] = {"LOOMWRIGHT_PORT", "DATABASE_URL", "LOOMWRIGHT_WIKI_INDEX_DIR", "LOOMWRIGHT_BIND",
                                     "LOOMWRIGHT_MAX_CONNECTIONS"};

// Sets exactly the given variables of the command line for the life of the
// object, restoring the test's environment afterwards.
class ScopedCliEnv {
 public:
  explicit ScopedCliEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kCliVariables) {
      // A pointer from std::getenv can be invalidated by a later setenv or unsetenv, so its text
      // is copied into saved_ at once.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    // Only the case's own values are set, after every listed variable was cleared, so a case sees
    // exactly its map and nothing else.
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedCliEnv() {
    // Every listed variable is unset first, so one the case set but the test's environment lacked
    // ends unset again.
    for (const char* name : kCliVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Holds the earlier value of each listed variable, keyed by name. A variable that was unset has
  // no entry here and is therefore not recreated.
  std::map<std::string, std::string> saved_;
};

// Holds one parse's outcome together with everything the parser wrote to its output stream and its
// error stream.
struct Parsed {
  std::expected<Cli, CliExit> cli;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  ScopedCliEnv scoped(env);
  // The parser takes argv[0] as the program name, so the case's arguments start at index 1, as on
  // a real command line.
  args.insert(args.begin(), "loomwright");
  std::vector<const char*> argv;
  // These pointers point into the strings of args, which stays alive and unchanged until
  // parse_command_line returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  // The case's environment is still in force here, because scoped lives until this function
  // returns.
  auto cli = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(cli), out.str(), err.str()};
}

// What a successful parse must give; defaults are the grammar's defaults.
struct Expected {
  // 9456 is what a bare command line yields, as the "defaults" case checks.
  std::uint16_t port = 9456;
  std::optional<std::string> db_url;
  std::optional<std::string> wiki_index_dir;
  // 0 workers is the default; the help text describes it as the standalone scheduler.
  std::size_t workers = 0;
  // The interval stays text, because the "500ms" case shows the parser does not convert it.
  std::optional<std::string> worker_poll_interval;
  bool setup = false;
  bool status = false;
  std::string bind = "127.0.0.1";
  // Empty means no cap is given. The variable set to "0" also yields empty, as the "connection cap
  // zero is derived" case shows.
  std::optional<std::size_t> max_connections;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<Expected> expected;  // nothing: a usage error (status 2)
};

TEST(CliTest, ParsesCommandLinesAndEnvironment) {
  // The cases show the rules. An option beats its variable, and a bad variable hidden behind an
  // option is not an error. Numbers are plain decimal with an optional plus sign: no blanks, hex
  // or minus, and they must fit their type (65535 for a port, SIZE_MAX for workers, written here
  // for a 64-bit size_t). --status needs --setup, flags take no value, and --bind accepts only
  // numeric IPv4 or IPv6 addresses.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, Expected{}},
      {"port option", {"--port", "9000"}, {}, Expected{.port = 9000}},
      {"short port option", {"-p", "9001"}, {}, Expected{.port = 9001}},
      {"port option wins over variable", {"--port", "9000"}, {{"LOOMWRIGHT_PORT", "8000"}}, Expected{.port = 9000}},
      {"port variable", {}, {{"LOOMWRIGHT_PORT", "8000"}}, Expected{.port = 8000}},
      {"bad port variable", {}, {{"LOOMWRIGHT_PORT", "abc"}}, std::nullopt},
      {"bad port variable ignored behind option", {"--port", "9000"}, {{"LOOMWRIGHT_PORT", "abc"}},
       Expected{.port = 9000}},
      {"port variable out of range", {}, {{"LOOMWRIGHT_PORT", "65536"}}, std::nullopt},
      {"port zero", {"--port", "0"}, {}, Expected{.port = 0}},
      {"largest port", {"--port", "65535"}, {}, Expected{.port = 65535}},
      {"port out of range", {"--port", "65536"}, {}, std::nullopt},
      {"port with plus sign", {"--port=+80"}, {}, Expected{.port = 80}},
      {"port with leading zero is decimal", {"--port", "010"}, {}, Expected{.port = 10}},
      {"port in hex", {"--port", "0x10"}, {}, std::nullopt},
      {"port with blank", {"--port", " 80"}, {}, std::nullopt},
      {"negative port", {"--port=-1"}, {}, std::nullopt},
      {"empty port", {"--port="}, {}, std::nullopt},
      {"workers", {"--workers", "3"}, {}, Expected{.workers = 3}},
      {"negative workers", {"--workers", "-5"}, {}, std::nullopt},
      {"negative workers joined", {"--workers=-5"}, {}, std::nullopt},
      {"largest worker count", {"--workers", "18446744073709551615"}, {}, Expected{.workers = SIZE_MAX}},
      {"worker count overflow", {"--workers", "18446744073709551616"}, {}, std::nullopt},
      {"WORKERS is no variable", {}, {{"WORKERS", "4"}}, Expected{}},
      {"db url option wins", {"--db-url", "sqlite://a.db"}, {{"DATABASE_URL", "sqlite://b.db"}},
       Expected{.db_url = "sqlite://a.db"}},
      {"db url variable", {}, {{"DATABASE_URL", "postgres://u@h/d"}}, Expected{.db_url = "postgres://u@h/d"}},
      {"index dir variable", {}, {{"LOOMWRIGHT_WIKI_INDEX_DIR", "/srv/idx"}}, Expected{.wiki_index_dir = "/srv/idx"}},
      {"index dir option", {"--wiki-index-dir", "idx"}, {}, Expected{.wiki_index_dir = "idx"}},
      {"poll interval kept as text", {"--worker-poll-interval", "500ms"}, {},
       Expected{.worker_poll_interval = "500ms"}},
      {"setup", {"--setup"}, {}, Expected{.setup = true}},
      {"setup with status", {"--setup", "--status"}, {}, Expected{.setup = true, .status = true}},
      {"status without setup", {"--status"}, {}, std::nullopt},
      {"setup still validates the rest", {"--setup", "--port", "x"}, {}, std::nullopt},
      {"setup keeps the rest", {"--setup", "--workers", "2"}, {}, Expected{.workers = 2, .setup = true}},
      {"flag with a value", {"--setup=false"}, {}, std::nullopt},
      {"unknown option", {"--bogus"}, {}, std::nullopt},
      {"stray argument", {"serve"}, {}, std::nullopt},
      {"missing value", {"--port"}, {}, std::nullopt},
      {"bind all interfaces", {"--bind", "0.0.0.0"}, {}, Expected{.bind = "0.0.0.0"}},
      {"bind IPv6 loopback", {"--bind", "::1"}, {}, Expected{.bind = "::1"}},
      {"bind variable", {}, {{"LOOMWRIGHT_BIND", "10.1.2.3"}}, Expected{.bind = "10.1.2.3"}},
      {"bind option wins", {"--bind", "10.0.0.1"}, {{"LOOMWRIGHT_BIND", "bad"}}, Expected{.bind = "10.0.0.1"}},
      {"bind host name", {"--bind", "localhost"}, {}, std::nullopt},
      {"bad bind variable", {}, {{"LOOMWRIGHT_BIND", "300.1.1.1"}}, std::nullopt},
      {"connection cap", {"--max-connections", "500"}, {}, Expected{.max_connections = 500}},
      {"connection cap variable", {}, {{"LOOMWRIGHT_MAX_CONNECTIONS", "64"}}, Expected{.max_connections = 64}},
      {"connection cap zero is derived", {}, {{"LOOMWRIGHT_MAX_CONNECTIONS", "0"}}, Expected{}},
      {"bad connection cap", {}, {{"LOOMWRIGHT_MAX_CONNECTIONS", "many"}}, std::nullopt},
      {"negative connection cap", {"--max-connections=-1"}, {}, std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args, c.env);
    // A usage error must give status 2, print the usage line on the error stream and write nothing
    // to the output stream.
    if (!c.expected) {
      ASSERT_FALSE(parsed.cli.has_value());
      EXPECT_EQ(parsed.cli.error().status, 2);
      EXPECT_NE(parsed.err.find("Usage: loomwright"), std::string::npos) << parsed.err;
      EXPECT_EQ(parsed.out, "");
      continue;
    }
    // ASSERT ends this case on a failed parse, because dereferencing the result below would then
    // be undefined. The parser's error text is printed to show why.
    ASSERT_TRUE(parsed.cli.has_value()) << parsed.err;
    const Cli& cli = *parsed.cli;
    const Expected& e = *c.expected;
    EXPECT_EQ(cli.port, e.port);
    EXPECT_EQ(cli.db_url, e.db_url);
    EXPECT_EQ(cli.wiki_index_dir, e.wiki_index_dir);
    EXPECT_EQ(cli.workers, e.workers);
    EXPECT_EQ(cli.worker_poll_interval, e.worker_poll_interval);
    EXPECT_EQ(cli.setup, e.setup);
    EXPECT_EQ(cli.status, e.status);
    // bind is compared through to_string, so an address given as "::1" must read back in that same
    // text.
    EXPECT_EQ(cli.bind.to_string(), e.bind);
    EXPECT_EQ(cli.max_connections, e.max_connections);
    // A successful parse writes nothing to the error stream.
    EXPECT_EQ(parsed.err, "");
  }
}

// Help and version end the parse without being usage errors: each comes back as a CliExit with
// status 0.
TEST(CliTest, HelpAndVersionEndWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto parsed = parse({flag});
    ASSERT_FALSE(parsed.cli.has_value());
    EXPECT_EQ(parsed.cli.error().status, 0);
    EXPECT_EQ(parsed.err, "");
    // Each fragment only has to appear somewhere in the help text; their order is not checked
    // here.
    for (const char* text : {"Loomwright scheduler with optional worker supervision", "--port", "LOOMWRIGHT_PORT",
                             "Port to listen on",
                             "Database URL (SQLite or PostgreSQL) Examples: sqlite:///tmp/scheduler.db postgres://",
                             "Defaults to sqlite://scheduler-{port}.db when not specified",
                             "Defaults to wiki-index-{port}/ when not specified",
                             "Number of worker processes to supervise (0 = standalone scheduler)",
                             "Worker sync polling interval (e.g., '1s', '500ms')", "Setup",
                             "Run SDK setup (delegates to worker binary)",
                             "Show installed SDK status without installing (use with --setup)"}) {
      EXPECT_NE(parsed.out.find(text), std::string::npos) << text << "\n" << parsed.out;
    }
  }
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    auto parsed = parse({flag});
    ASSERT_FALSE(parsed.cli.has_value());
    EXPECT_EQ(parsed.cli.error().status, 0);
    // The version is the program name and version number on one line, written to the output
    // stream.
    EXPECT_EQ(parsed.out, "loomwright 0.8.0\n");
  }
}

TEST(CliTest, SetupOptionsHaveTheirOwnHeading) {
  auto parsed = parse({"--help"});
  // Checks the layout of the help text: setup's options come after the "Setup:" heading, and the
  // poll interval comes before it.
  const auto heading = parsed.out.find("Setup:");
  ASSERT_NE(heading, std::string::npos) << parsed.out;
  EXPECT_GT(parsed.out.find("--setup"), heading);
  EXPECT_GT(parsed.out.find("--status"), heading);
  // find returns the first mention, so the interval option must not be mentioned anywhere before
  // the heading is reached either.
  EXPECT_LT(parsed.out.find("--worker-poll-interval"), heading);
}

}  // namespace
}  // namespace scheduler::main
