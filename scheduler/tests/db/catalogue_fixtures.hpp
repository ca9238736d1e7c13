/*
 * Shared helpers for the repository tests. They seed rows into agents, projects, executions,
 * mcp_servers and wiki_pages with parameterised statements, and soft-delete rows by id. They also
 * produce backend-specific timestamp literals and build Row values by hand for decoder tests.
 * Every seeding helper goes through exec, which turns a database error into a gtest fatal failure
 * carrying the SQL and the message. kFixedTs and fixed_instant() describe the same moment, so a
 * test can store one and compare against the other.
 */
#pragma once

// Rows for the catalogue and wiki repository tests, written with the statements
// the APIs use, plus hand-built result rows for decoder tests.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/conn.hpp"
#include "support/time.hpp"

namespace lwtest::catalogue {

using scheduler::db::Conn;
using scheduler::db::DbBackend;
using scheduler::db::Row;

// Seeded by the migrations.
inline constexpr const char* kClaudeDriverId = "a7315f6e-6559-4569-a603-6dbc320c0d0f";

// The function returns void because gtest's ASSERT macros return from the enclosing function; a
// failure ends only this helper, so callers check HasFatalFailure when they must stop. params
// defaults to empty for statements without placeholders.
inline void exec(Conn& c, std::string_view sql, std::initializer_list<scheduler::db::Param> params = {}) {
  auto r = c.execute(sql, params);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

// A fixed instant as an SQL literal the backend stores in a timestamp column.
inline std::string ts_literal(DbBackend b, std::string_view utc) {
  // SQLite keeps timestamps as text, so a quoted string is enough. On PostgreSQL, the "+00" offset
  // and the timestamptz cast fix the literal to UTC; for example, kFixedTs becomes '2025-03-01
  // 08:05:09+00'::timestamptz.
  return b == DbBackend::Sqlite ? fmt::format("'{}'", utc) : fmt::format("'{}+00'::timestamptz", utc);
}

// 2025-03-01 08:05:09 UTC, the instant ts_literal(b, kFixedTs) stores.
inline constexpr const char* kFixedTs = "2025-03-01 08:05:09";
// Built from calendar fields with std::chrono, so the expected value does not pass through the
// timestamp parsing that the tests check.
inline scheduler::support::UtcTime fixed_instant() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 1} + hours{8} + minutes{5} + seconds{9};
}

// Column values for one agent row. The defaults make a minimal enabled agent with an empty JSON
// config and the seeded driver, so tests override only the fields they check.
struct AgentSpec {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> driver_id = kClaudeDriverId;
  std::string config = "{}";
  std::optional<std::string> sandbox_config;
  std::optional<std::string> system_prompt;
  bool enabled = true;
};

// agent_type cannot be configured here and is always "claude_sdk". Empty optionals are read back
// as nullopt in the decoder tests, so they are stored as NULL.
inline void insert_agent(Conn& c, const AgentSpec& a) {
  exec(c,
       "INSERT INTO agents (id, name, description, agent_type, driver_id, config, sandbox_config, system_prompt, "
       "enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {a.id, a.name, a.description, "claude_sdk", a.driver_id, a.config, a.sandbox_config, a.system_prompt,
        a.enabled});
}

// The table name is formatted into the text because a placeholder cannot stand for an identifier;
// only the id is bound. CURRENT_TIMESTAMP lets the database set the deletion time.
inline void soft_delete(Conn& c, std::string_view table, std::string_view id) {
  exec(c, fmt::format("UPDATE {} SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", table), {id});
}

inline void insert_project(Conn& c, std::string_view id, std::string_view name, std::string_view path = "/tmp/p") {
  // settings always gets the same small JSON object, which is enough for the decoders to parse.
  exec(c, "INSERT INTO projects (id, name, path, settings) VALUES (?, ?, ?, ?)", {id, name, path, "{\"k\":1}"});
}

// context_id is always "ctx"; project_id stays NULL unless it is given.
inline void insert_execution(Conn& c, std::string_view id, std::optional<std::string> project_id = std::nullopt) {
  exec(c, "INSERT INTO executions (id, project_id, context_id) VALUES (?, ?, ?)", {id, project_id, "ctx"});
}

inline void insert_mcp_server(Conn& c, std::string_view id, std::string_view name, std::string_view config,
                              std::string_view transport = "stdio") {
  exec(c, "INSERT INTO mcp_servers (id, name, transport_type, config) VALUES (?, ?, ?, ?)",
       {id, name, transport, config});
}

inline void insert_wiki_page(Conn& c, std::string_view id, std::string_view project_id, std::string_view slug,
                             std::string_view title = "Title", std::optional<std::string> author = std::nullopt) {
  // The body is derived from the slug, so slug "intro" gives "body of intro". The author fills
  // both created_by and updated_by.
  exec(c,
       "INSERT INTO wiki_pages (id, project_id, slug, title, body, created_by, updated_by) VALUES (?, ?, ?, ?, ?, ?, ?)",
       {id, project_id, slug, title, fmt::format("body of {}", slug), author, author});
}

// Hand-built result rows, for decoder cases a real select cannot produce.
inline Row::Cell text_cell(std::string s) { return {.type = Row::Type::Text, .integer = 0, .text = std::move(s)}; }
// The two cell builders leave the unused member at zero or empty, so only type and the matching
// member carry meaning.
inline Row::Cell int_cell(std::int64_t i) { return {.type = Row::Type::Integer, .integer = i, .text = {}}; }
// A value-initialised Cell serves as the null cell.
inline Row::Cell null_cell() { return {}; }

// Splits the name/cell pairs into one shared name list and a parallel cell vector, keeping their
// order so that names[i] labels cells[i]. This matches how rows from a real result share one list
// of names.
inline Row make_row(std::vector<std::pair<std::string, Row::Cell>> columns) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Row::Cell> cells;
  for (auto& [name, cell] : columns) {
    names->push_back(name);
    cells.push_back(std::move(cell));
  }
  return Row(std::move(names), std::move(cells));
}

}  // namespace lwtest::catalogue
