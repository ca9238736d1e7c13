#pragma once

// Reads and set-ups over a connection for the tests of session control and
// messaging: statuses, state_change payloads, queued tasks, and triggers that
// stand in for failures and for other actors' writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "db/run_fixtures.hpp"

namespace lwtest::rows {

using scheduler::db::Conn;
using scheduler::db::DbBackend;

// The status of a session or an execution row ("" when there is none).
inline std::string status_of(Conn& c, std::string_view table, std::string_view id) {
  auto row = c.fetch_optional(fmt::format("SELECT status FROM {} WHERE id = ?", table), {id});
  EXPECT_TRUE(row.has_value()) << table << " " << id << ": " << row.error().message;
  if (!row || !*row) return "";
  return (*row)->text("status").value();
}

// The payloads of one session's state_change events in id order, or of the
// execution's own events (no session) when `session_id` is empty.
inline std::vector<nlohmann::json> state_changes(Conn& c, std::string_view execution_id,
                                                 std::string_view session_id) {
  auto rows = session_id.empty()
                  ? c.fetch_all(
                        "SELECT payload FROM events WHERE execution_id = ? AND session_id IS NULL AND "
                        "event_type = 'state_change' ORDER BY id",
                        {execution_id})
                  : c.fetch_all("SELECT payload FROM events WHERE session_id = ? AND event_type = 'state_change' "
                                "ORDER BY id",
                                {session_id});
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  std::vector<nlohmann::json> out;
  if (rows) {
    for (const auto& row : *rows) out.push_back(nlohmann::json::parse(row.text("payload").value()));
  }
  return out;
}

// The queued task payloads of a session, oldest first.
inline std::vector<nlohmann::json> tasks_of(Conn& c, std::string_view session_id) {
  auto rows = c.fetch_all("SELECT task_payload FROM task_queue WHERE session_id = ? ORDER BY id", {session_id});
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  std::vector<nlohmann::json> out;
  if (rows) {
    for (const auto& row : *rows) out.push_back(nlohmann::json::parse(row.text("task_payload").value()));
  }
  return out;
}

inline std::int64_t count(Conn& c, std::string_view sql, std::initializer_list<scheduler::db::Param> params = {}) {
  auto row = c.fetch_one(sql, params);
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message;
  return row ? row->i64("n").value() : -1;
}

// A trigger `name` on `table` running `body` (statements, each ending in
// ";") for every row of `when` ("AFTER UPDATE OF status", "BEFORE INSERT",
// ...) whose row matches `condition` (over NEW or OLD).
inline void trigger(Conn& c, std::string_view name, std::string_view when, std::string_view table,
                    std::string_view condition, std::string_view body) {
  if (c.backend() == DbBackend::Sqlite) {
    run::exec(c, fmt::format("CREATE TRIGGER {} {} ON {} WHEN {} BEGIN {} END", name, when, table, condition, body));
    return;
  }
  const bool before = when.starts_with("BEFORE");
  const bool deleting = when.find("DELETE") != std::string_view::npos;
  run::exec(c, fmt::format("CREATE FUNCTION {0}_fn() RETURNS trigger AS $$ BEGIN IF {1} THEN {2} END IF; RETURN "
                           "{3}; END $$ LANGUAGE plpgsql",
                           name, condition, body, deleting ? "OLD" : (before ? "NEW" : "NULL")));
  run::exec(c, fmt::format("CREATE TRIGGER {0} {1} ON {2} FOR EACH ROW EXECUTE FUNCTION {0}_fn()", name, when, table));
}

// Makes every insert of an event for this session fail, as a broken disk or
// a dropped connection would.
inline void refuse_events_for(Conn& c, std::string_view session_id) {
  const std::string condition = fmt::format("NEW.session_id = '{}'", session_id);
  if (c.backend() == DbBackend::Sqlite) {
    trigger(c, "refuse_events", "BEFORE INSERT", "events", condition,
            "SELECT RAISE(ABORT, 'event store refused');");
  } else {
    trigger(c, "refuse_events", "BEFORE INSERT", "events", condition, "RAISE EXCEPTION 'event store refused';");
  }
}

}  // namespace lwtest::rows
