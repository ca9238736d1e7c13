#pragma once

// The briefing texts of the system prompt: three configuration entries the
// operator may rewrite, each with a compiled-in fallback. They are read afresh
// for every prompt, never cached, so an edit counts from the next prompt on.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/conn.hpp"
#include "db/pool.hpp"

namespace scheduler::services::briefing {

inline constexpr std::string_view kDelegationKey = "briefing.delegation";
inline constexpr std::string_view kEscalateKey = "briefing.escalate";
inline constexpr std::string_view kRestApiKey = "briefing.rest_api";

// The fallbacks equal the texts the schema migration seeds, so a database
// whose entries were never edited renders the same prompt either way.
extern const std::string_view kDelegationFallback;
extern const std::string_view kEscalateFallback;
extern const std::string_view kRestApiFallback;

// The configured value of `key`, exactly as stored (an empty value included),
// or `fallback` when the entry cannot be read for any reason; each fallback is
// logged at WARN under scheduler::services::briefing, "briefing config key
// missing from DB, using compiled-in fallback", with the fields key and error.
// Never fails.
boost::asio::awaitable<std::string> text_or_fallback(const db::DbPool& db, std::string_view key,
                                                     std::string_view fallback);
// The same on a connection the caller already holds (inside a transaction that
// builds a task, for instance).
std::string text_or_fallback(db::Conn& c, std::string_view key, std::string_view fallback);

// The three texts of one prompt.
struct Texts {
  std::string delegation;
  std::string escalate;
  std::string rest_api;
};

// Reads the three entries one after another, in the order delegation,
// escalate, REST API, each with its own fallback.
Texts read_all(db::Conn& c);
boost::asio::awaitable<Texts> read_all(const db::DbPool& db);

}  // namespace scheduler::services::briefing
