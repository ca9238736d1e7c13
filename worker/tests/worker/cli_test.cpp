// The worker's command line: interval texts, required options and exit codes.

#include "worker/cli.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Accepted texts are a number with an optional unit of ms, s, m or h, where a bare number means
// seconds ("3" gives 3000ms) and a decimal scales by its unit ("1.5s" gives 1500ms). The refusals
// mark the edges: zero, anything under a millisecond ("0.4ms"), anything over an hour ("2h" while
// "1h" passes), a sign, a dot with no digit on one side, a space, a long unit name and an
// exponent.
TEST(ParseInterval, ReadsNumbersWithUnitsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<std::chrono::milliseconds> value;
  };
  const Case cases[] = {
      {"500ms", 500ms}, {"2s", 2000ms},  {"1.5s", 1500ms}, {"3", 3000ms}, {"1m", 60000ms}, {"1h", 3600000ms},
      {"abc", {}},      {"", {}},        {"ms", {}},       {"-1s", {}},   {"1.s", {}},     {".5s", {}},
      {"0s", {}},       {"0.4ms", {}},   {"2h", {}},       {"1 s", {}},   {"1sec", {}},    {"1e3ms", {}},
  };
  for (const auto& c : cases) {
    auto parsed = worker::parse_interval(c.text);
    if (c.value) {
      // ASSERT ends the test at the first accepted text that fails to parse, printing the parser's
      // own error.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

struct Outcome {
  std::optional<worker::Options> options;
  int code = -1;
  std::string out, err;
};

// Builds argc/argv as a process would receive them, with the program name in front. The pointers
// in argv point into the strings of args, which is not resized after they are taken and outlives
// the parse call.
Outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "loomwright-worker");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto parsed = worker::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  // code stays -1 when parsing succeeds, so a test can tell a success from an exit request with
  // code 0, which --help gives.
  Outcome o;
  if (parsed) {
    o.options = *parsed;
  } else {
    o.code = parsed.error().code;
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(WorkerCommandLine, TakesWhatTheServerPasses) {
  auto o = parse({"--scheduler-url", "http://127.0.0.1:9456", "--interval", "250ms"});
  ASSERT_TRUE(o.options) << o.err;
  EXPECT_EQ(o.options->scheduler_url, "http://127.0.0.1:9456");
  EXPECT_EQ(o.options->interval, 250ms);
  EXPECT_FALSE(o.options->setup);

  // Without --interval the worker polls once a second.
  auto defaults = parse({"--scheduler-url", "http://127.0.0.1:9456"});
  ASSERT_TRUE(defaults.options);
  EXPECT_EQ(defaults.options->interval, 1000ms);

  // --setup lifts the need for --scheduler-url, and --status is accepted only beside it.
  auto setup = parse({"--setup", "--status"});
  ASSERT_TRUE(setup.options) << setup.err;
  EXPECT_TRUE(setup.options->setup);
  EXPECT_TRUE(setup.options->status);
}

TEST(WorkerCommandLine, UsageErrorsExitWith2AndHelpWith0) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Each usage error gives code 2 and names the problem on the error stream. --help also yields no
  // options but gives code 0, and its usage text goes to the output stream.
  const Case cases[] = {
      {{}, 2, "--scheduler-url (unless --setup is given) is required"},
      {{"--status"}, 2, "--status requires --setup"},
      {{"--scheduler-url", "http://x", "--interval", "abc"}, 2, "invalid interval 'abc'"},
      {{"--scheduler-url", "http://x", "--unknown"}, 2, "--unknown"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    EXPECT_FALSE(o.options);
    EXPECT_EQ(o.code, c.code);
    // The help case has an empty expected message, and find("") is 0 on any text, so this check
    // holds for it whatever the error stream holds.
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    if (c.code == 0) {
      EXPECT_NE(o.out.find("--scheduler-url"), std::string::npos) << o.out;
    }
  }
}

}  // namespace
