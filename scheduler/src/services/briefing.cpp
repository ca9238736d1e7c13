/*
 * Supplies the three briefing texts, each read from the configuration table by key and replaced by
 * a compiled-in constant when that read fails. The connection overload of text_or_fallback does
 * the work, and read_all calls it once per key in a fixed order. The pool overloads wrap those
 * calls in one db.run step and fall back again when the step itself fails. Every function
 * therefore returns a string or a Texts value and never an error.
 */
#include "services/briefing.hpp"

#include "db/config.hpp"
#include "support/log.hpp"

namespace scheduler::services::briefing {

const std::string_view kDelegationFallback =
    "Use the Loomwright `delegate` MCP tool to assign work to child agents.\n"
    "Use the Loomwright `release` MCP tool to terminate a child when done.\n"
    "Discover available agent configs via `GET $LOOMWRIGHT_API_BASE/api/executions/$LOOMWRIGHT_EXECUTION_ID/agents` "
    "before delegating.\n"
    "An **agent** is a configured specialist type (e.g., `backend-dev`). A **session** is a running instance \u2014 "
    "delegating to the same agent twice creates two independent sessions.";

const std::string_view kEscalateFallback =
    "Use the Loomwright `escalate` MCP tool to surface questions to the user.";

const std::string_view kRestApiFallback =
    "Environment variables for API access:\n"
    "- `$LOOMWRIGHT_SESSION_ID` \u2014 your auth token\n"
    "- `$LOOMWRIGHT_API_BASE` \u2014 scheduler base URL\n"
    "- `$LOOMWRIGHT_EXECUTION_ID` \u2014 current execution\n"
    "- `$LOOMWRIGHT_PROJECT_ID` \u2014 current project (if set)\n"
    "\n"
    "`GET $LOOMWRIGHT_API_BASE/api/docs` for the full API reference.\n"
    "Discover running sessions via `GET $LOOMWRIGHT_API_BASE/api/executions/$LOOMWRIGHT_EXECUTION_ID/sessions`.\n"
    "You have a REST API for coordinating with other agents \u2014 send messages to peers, read/write shared "
    "knowledge in the wiki, and discover who else is working in this execution. Write scripts to interact with "
    "the API (e.g. discover agents, filter results, send messages in a loop) rather than making one curl call at "
    "a time \u2014 process data in code, not in your context window.";

namespace {

constexpr std::string_view kTarget = "scheduler::services::briefing";

// Both overload pairs share this, so every fallback logs the same message and fields whether the
// entry or the lease failed.
void warn_fallback(std::string_view key, const ApiError& error) {
  log::warn(kTarget, "briefing config key missing from DB, using compiled-in fallback",
            {{"key", key}, {"error", error.message()}});
}

}  // namespace

// Any error from db::config::get, a missing row included, becomes the fallback. A found value is
// moved out exactly as stored, so an empty string stays empty and does not fall back.
std::string text_or_fallback(db::Conn& c, std::string_view key, std::string_view fallback) {
  auto entry = db::config::get(c, key);
  if (entry) return std::move(entry->value);
  warn_fallback(key, entry.error());
  return std::string(fallback);
}

boost::asio::awaitable<std::string> text_or_fallback(const db::DbPool& db, std::string_view key,
                                                     std::string_view fallback) {
  // The inner overload already absorbs read errors and returns a plain string, so an error here
  // can come only from db.run itself.
  auto text = co_await db.run([key, fallback](db::Conn& c) -> Result<std::string> {
    return text_or_fallback(c, key, fallback);
  });
  // A connection that cannot be leased is one more failure to fall back on.
  if (!text) {
    warn_fallback(key, text.error());
    co_return std::string(fallback);
  }
  co_return std::move(*text);
}

Texts read_all(db::Conn& c) {
  Texts texts;
  texts.delegation = text_or_fallback(c, kDelegationKey, kDelegationFallback);
  texts.escalate = text_or_fallback(c, kEscalateKey, kEscalateFallback);
  texts.rest_api = text_or_fallback(c, kRestApiKey, kRestApiFallback);
  return texts;
}

// Inside the step each read falls back on its own, so one missing key does not affect the other
// two.
boost::asio::awaitable<Texts> read_all(const db::DbPool& db) {
  // One lease for the three reads; they stay separate statements, not a transaction.
  auto texts = co_await db.run([](db::Conn& c) -> Result<Texts> { return read_all(c); });
  // When the step fails, none of the reads is known to have run, so each key gets its own warning
  // carrying the same error, and all three fallbacks are returned.
  if (!texts) {
    warn_fallback(kDelegationKey, texts.error());
    warn_fallback(kEscalateKey, texts.error());
    warn_fallback(kRestApiKey, texts.error());
    co_return Texts{std::string(kDelegationFallback), std::string(kEscalateFallback), std::string(kRestApiFallback)};
  }
  co_return std::move(*texts);
}

}  // namespace scheduler::services::briefing
