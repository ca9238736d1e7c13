/*
 * Tests how briefing texts are read from the config table: read_all returns the delegation,
 * escalate and REST API texts, and text_or_fallback returns a stored value or a compiled-in
 * fallback. Each fallback logs a WARN event, which the tests count in captured stdout. Runs on
 * every backend, both through a single connection and through the pool inside coroutines.
 */
#include "services/briefing.hpp"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit/capture.hpp"
#include <nlohmann/json.hpp>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/process.hpp"

namespace scheduler::services::briefing {
namespace {

namespace asio = boost::asio;
using namespace lwtest::run;

using lwtest::capture_stdout;

// (key, error) of every fallback warning in the captured output.
std::vector<std::pair<std::string, std::string>> fallback_warnings(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& line : lwtest::split_lines(out)) {
    // Lines that do not parse as a log event are skipped; each fallback warning must carry the
    // WARN level and this module's target.
    auto event = lwtest::parse_log_line(line);
    if (!event) continue;
    const auto& fields = (*event)["fields"];
    if (fields.value("message", "") != "briefing config key missing from DB, using compiled-in fallback") continue;
    EXPECT_EQ((*event)["level"], "WARN");
    EXPECT_EQ((*event)["target"], "scheduler::services::briefing");
    found.emplace_back(fields.value("key", ""), fields.value("error", ""));
  }
  return found;
}

class Briefing : public lwtest::DbTest {};

// The seeded REST API text lacks the fallback's one blank line: the migration
// runner drops blank lines of its statements.
std::string without_blank_line(std::string_view text) {
  std::string out(text);
  // Removes one newline of the first "\n\n"; the text must contain one, or find returns npos and
  // erase throws.
  out.erase(out.find("\n\n"), 1);
  return out;
}

TEST_P(Briefing, FreshDatabaseHoldsTheFallbackTexts) {
  Texts texts;
  const std::string out = capture_stdout([&] { texts = read_all(conn()); });
  EXPECT_EQ(texts.delegation, kDelegationFallback);
  EXPECT_EQ(texts.escalate, kEscalateFallback);
  EXPECT_EQ(texts.rest_api, without_blank_line(kRestApiFallback));
  EXPECT_TRUE(fallback_warnings(out).empty()) << out;
}

TEST_P(Briefing, StoredValuesComeBackExactly) {
  // Leading spaces and a trailing newline come back unchanged, and an empty stored value counts as
  // present, so no fallback is used.
  exec(conn(), "UPDATE config SET value = ? WHERE name = ?", {"  Delegate wisely.\n", kDelegationKey});
  exec(conn(), "UPDATE config SET value = ? WHERE name = ?", {"", kEscalateKey});
  const Texts texts = read_all(conn());
  EXPECT_EQ(texts.delegation, "  Delegate wisely.\n");
  EXPECT_EQ(texts.escalate, "");
  EXPECT_EQ(texts.rest_api, without_blank_line(kRestApiFallback));
}

TEST_P(Briefing, MissingEntryFallsBackWithOneWarningPerRead) {
  exec(conn(), "DELETE FROM config WHERE name = ?", {kEscalateKey});
  std::string first;
  const std::string out = capture_stdout([&] {
    first = text_or_fallback(conn(), kEscalateKey, "fallback text");
    (void)read_all(conn());
  });
  EXPECT_EQ(first, "fallback text");
  const std::pair<std::string, std::string> warning{std::string(kEscalateKey),
                                                    "config not found: briefing.escalate"};
  // Each read logs its own warning: once from text_or_fallback and once from read_all, giving two
  // identical pairs.
  EXPECT_EQ(fallback_warnings(out), (std::vector{warning, warning})) << out;
}

TEST_P(Briefing, FailingDatabaseFallsBackForEveryKey) {
  exec(conn(), "DROP TABLE config");
  Texts texts;
  const std::string out = capture_stdout([&] { texts = read_all(conn()); });
  EXPECT_EQ(texts.delegation, kDelegationFallback);
  EXPECT_EQ(texts.escalate, kEscalateFallback);
  // With the table gone, every text is the full compiled-in fallback, blank line included, unlike
  // the seeded value.
  EXPECT_EQ(texts.rest_api, kRestApiFallback);
  const auto warnings = fallback_warnings(out);
  ASSERT_EQ(warnings.size(), 3u) << out;
  EXPECT_EQ(warnings[0].first, kDelegationKey);
  EXPECT_EQ(warnings[1].first, kEscalateKey);
  EXPECT_EQ(warnings[2].first, kRestApiKey);
  for (const auto& [key, error] : warnings) EXPECT_TRUE(error.starts_with("fetch config failed: ")) << error;
}

TEST_P(Briefing, ReadsThroughThePool) {
  exec(conn(), "UPDATE config SET value = ? WHERE name = ?", {"edited", kRestApiKey});
  release_conn();
  asio::thread_pool threads(2);
  // co_spawn with use_future runs the coroutine on the pool, and get blocks the test thread until
  // it finishes.
  const Texts texts = asio::co_spawn(threads, read_all(pool()), asio::use_future).get();
  EXPECT_EQ(texts.delegation, kDelegationFallback);
  EXPECT_EQ(texts.rest_api, "edited");
  EXPECT_EQ(asio::co_spawn(threads, text_or_fallback(pool(), "no.such.key", "fb"), asio::use_future).get(), "fb");
  // The blocking thread that resumed the last coroutine may still be letting
  // go of its hold on `threads`: wait for it before the pool goes.
  threads.join();
}

LW_INSTANTIATE_BACKENDS(Briefing);

}  // namespace
}  // namespace scheduler::services::briefing
