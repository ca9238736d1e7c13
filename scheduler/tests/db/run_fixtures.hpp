#pragma once

// Rows of the execution record (executions, sessions) for the repository and
// task queue tests, written with plain statements so that every test can set
// up exactly the state it needs, timestamps included.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "db/conn.hpp"
#include "support/time.hpp"

namespace lwtest::run {

using lwtest::catalogue::exec;
using lwtest::catalogue::fixed_instant;
using lwtest::catalogue::kFixedTs;
using lwtest::catalogue::ts_literal;
using scheduler::db::Conn;
using scheduler::db::DbBackend;

inline constexpr const char* kAgentId = "agent-1";

// One agent that every session row points to.
inline void insert_agent(Conn& c) { lwtest::catalogue::insert_agent(c, {.id = kAgentId, .name = "runner"}); }

inline void insert_execution(Conn& c, std::string_view id, std::string_view status = "submitted") {
  exec(c, "INSERT INTO executions (id, context_id, status) VALUES (?, ?, ?)", {id, "ctx", status});
}

struct SessionFields {
  std::string id;
  std::string execution_id;
  std::optional<std::string> parent_session_id;
  std::string status = "submitted";
  std::string slug;
};

inline void insert_session(Conn& c, const SessionFields& s) {
  exec(c,
       "INSERT INTO sessions (id, execution_id, parent_session_id, agent_id, status, slug, last_progress_at) "
       "VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
       {s.id, s.execution_id, s.parent_session_id, kAgentId, s.status, s.slug});
}

// Sets a timestamp column of one row to `utc` ("YYYY-MM-DD HH:MM:SS"), or NULL.
inline void set_ts(Conn& c, std::string_view table, std::string_view id, std::string_view column,
                   std::optional<std::string_view> utc) {
  const std::string value = utc ? ts_literal(c.backend(), *utc) : std::string("NULL");
  exec(c, fmt::format("UPDATE {} SET {} = {} WHERE id = ?", table, column, value), {id});
}

// fixed_instant() moved by a number of seconds, as text for set_ts.
inline std::string fixed_plus(int seconds) {
  using namespace std::chrono;
  const auto t = floor<std::chrono::seconds>(fixed_instant()) + std::chrono::seconds(seconds);
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

// The full text of the access layer's error for a statement, to check that a
// repository quotes it whole.
inline std::string raw_error(Conn& c, std::string_view sql, std::initializer_list<scheduler::db::Param> params) {
  auto r = c.execute(sql, params);
  EXPECT_FALSE(r.has_value()) << sql;
  return r ? std::string() : r.error().message;
}

}  // namespace lwtest::run
