/*
 * Tests the logger set up by init(). Filter directives decide by level and target what enabled()
 * lets through. Each passing record goes to standard output as one JSON line with the keys
 * timestamp, level, fields and target in that order, the message first among the fields. Output is
 * taken with capture_stdout and parsed back with nlohmann::json. The cases cover level names, text
 * that needs escaping, and lines from concurrent writers staying whole.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/capture.hpp"
#include <nlohmann/json.hpp>

namespace scheduler::log {
namespace {

using lwtest::capture_stdout;

class LogTest : public ::testing::Test {
 protected:
  // init(nullptr) stands for the unset variable, so each test leaves the default filter behind for
  // the next.
  void TearDown() override { init(nullptr); }
};

// One check: whether enabled(level, target) should return passes.
struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct FilterCase {
  const char* value;  // nullptr: the variable is unset
  std::vector<Probe> probes;
};

TEST_F(LogTest, FilterFollowsTheDirectives) {
  // In "info,scheduler=warn,scheduler::db=trace", the target scheduler::db::pool matches both
  // scheduler and scheduler::db; the longer one decides, so trace passes. scheduler::supervisor
  // matches only scheduler, so info fails and warn passes. A repeated target, as in
  // "scheduler=debug,scheduler=error", keeps the later level.
  const std::vector<FilterCase> cases = {
      {nullptr, {{Level::Info, "loomwright", true}, {Level::Debug, "loomwright", false}, {Level::Error, "x", true}}},
      {"debug", {{Level::Debug, "scheduler::db", true}, {Level::Trace, "scheduler::db", false}}},
      {"WARN", {{Level::Info, "loomwright", false}, {Level::Warn, "loomwright", true}}},
      {"info,scheduler::db=debug",
       {{Level::Debug, "scheduler::db::migrations", true},
        {Level::Debug, "loomwright", false},
        {Level::Info, "loomwright", true}}},
      // Only targets named: the rest is silent.
      {"scheduler::db=debug",
       {{Level::Debug, "scheduler::db::migrations", true}, {Level::Error, "loomwright", false}}},
      // The longest matching prefix decides, whatever the order of the items.
      {"info,scheduler=warn,scheduler::db=trace",
       {{Level::Trace, "scheduler::db::pool", true},
        {Level::Info, "scheduler::supervisor", false},
        {Level::Warn, "scheduler::supervisor", true},
        {Level::Info, "loomwright", true}}},
      {"scheduler::db=trace,scheduler=warn,info",
       {{Level::Trace, "scheduler::db::pool", true}, {Level::Info, "scheduler::supervisor", false}}},
      {"warn,loomwright=off", {{Level::Error, "loomwright", false}, {Level::Warn, "scheduler::x", true}}},
      {"scheduler=debug,scheduler=error", {{Level::Warn, "scheduler::x", false}, {Level::Error, "scheduler::x", true}}},
      {" debug , scheduler::db = error ", {{Level::Debug, "loomwright", true}, {Level::Warn, "scheduler::db", false}}},
      // Any invalid item: the whole filter is "info".
      {"verbose", {{Level::Info, "loomwright", true}, {Level::Debug, "loomwright", false}}},
      {"debug,scheduler=loud", {{Level::Debug, "loomwright", false}, {Level::Info, "scheduler::db", true}}},
      {"=debug", {{Level::Debug, "loomwright", false}, {Level::Info, "loomwright", true}}},
      {"scheduler", {{Level::Debug, "scheduler", false}, {Level::Info, "scheduler", true}}},
      {"", {{Level::Info, "loomwright", true}, {Level::Debug, "loomwright", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Each call replaces the whole filter, so no case depends on the ones before it.
    init(c.value);
    for (const auto& p : c.probes) {
      EXPECT_EQ(enabled(p.level, p.target), p.passes)
          << "level " << static_cast<int>(p.level) << " target " << p.target;
    }
  }
}

TEST_F(LogTest, WritesOneJsonObjectPerLineWithKeysInOrder) {
  init("trace");
  const std::string out = capture_stdout([] {
    info("scheduler::supervisor", "worker started", {{"worker", 3}, {"name", "w-3"}, {"restart", false}});
  });
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The only newline is the last byte, so each record is exactly one line. The missing escape byte
  // means no terminal colour codes.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  const auto line = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  // ordered_json keeps the keys in the order written, so this also checks their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(std::regex_match(line["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)")))
      << line["timestamp"];
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["target"], "scheduler::supervisor");
  // The message comes first in fields, followed by the given fields in the order they were passed.
  EXPECT_EQ(line["fields"].dump(), R"({"message":"worker started","worker":3,"name":"w-3","restart":false})");
}

TEST_F(LogTest, LevelNamesAndFiltering) {
  init("debug");
  const std::string out = capture_stdout([] {
    // Trace is below the debug threshold and writes nothing, leaving four lines.
    trace("t", "dropped");
    debug("t", "d");
    info("t", "i");
    warn("t", "w");
    error("t", "e");
  });
  std::vector<std::string> levels;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) levels.push_back(nlohmann::json::parse(l)["level"]);
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "INFO", "WARN", "ERROR"}));
}

TEST_F(LogTest, TextThatNeedsEscapingStaysValidJson) {
  const std::string out = capture_stdout([] {
    // The raw newline must be escaped to keep the record on one line, and the invalid byte
    // replaced so the line still parses.
    info("loomwright", "quote \" newline \n bad \xff utf8", {{"path", "a\tb"}});
  });
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  const auto line = nlohmann::json::parse(out);
  EXPECT_EQ(line["fields"]["message"], "quote \" newline \n bad \xEF\xBF\xBD utf8");
  EXPECT_EQ(line["fields"]["path"], "a\tb");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  const std::string big(10000, 'x');  // well past the size of one atomic pipe write
  const std::string out = capture_stdout([&] {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 100; ++i) info("loomwright", big, {{"writer", w}, {"i", i}});
      });
    }
  });
  // Each record exceeds what one pipe write keeps atomic, so only the logger's own serialization
  // keeps records whole. Four writers times 100 records must give exactly 400 lines, each of them
  // valid JSON.
  std::istringstream lines(out);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    ASSERT_TRUE(nlohmann::json::accept(l)) << l.substr(0, 80);
  }
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace scheduler::log
