#pragma once

// The crash harness's reads of the database it checks: one statement per
// question, so that each sees one state of its table.

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace lwcrash {

// The operator's message texts ("again <hex>-<n>.") in a stored JSON text,
// once for each time one appears.
template <class F>
void each_message_text(std::string_view text, F&& each) {
  constexpr std::string_view kStart = "again ";
  for (std::size_t at = text.find(kStart); at != std::string_view::npos; at = text.find(kStart, at + 1)) {
    std::size_t i = at + kStart.size();
    const std::size_t hex = i;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == hex || i >= text.size() || text[i] != '-') continue;
    const std::size_t digits = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits || i >= text.size() || text[i] != '.') continue;
    each(std::string(text.substr(at, i + 1 - at)));
  }
}

using SessionText = std::pair<std::string, std::string>;  // (session, message text)

// ---- Reading the database

struct SessionRow {
  std::string id;
  std::string execution_id;
  std::string status;
  bool has_agent_session = false;
  bool delegated = false;
  std::optional<std::string> last_change_to;  // "to" of its last state_change event
  std::string execution_status;
};

struct Snapshot {
  std::vector<SessionRow> sessions;
  std::map<std::string, std::string> executions;  // id -> status
  std::int64_t max_event_id = 0;
};

class Reader {
 public:
  explicit Reader(const std::string& url) {
    auto pool = scheduler::db::DbPool::connect(url);
    if (!pool) throw std::runtime_error("connect: " + pool.error());
    pool_.emplace(std::move(*pool));
  }

  std::vector<scheduler::db::Row> rows(std::string_view sql, std::initializer_list<scheduler::db::Param> params = {}) {
    auto lease = pool_->acquire();
    if (!lease) throw std::runtime_error("acquire: " + lease.error().message);
    auto fetched = (*lease)->fetch_all(sql, params);
    if (!fetched) throw std::runtime_error(fmt::format("{}: {}", sql, fetched.error().message));
    return std::move(*fetched);
  }

  // The text column `column` of every row that `sql` finds.
  std::vector<std::string> texts(std::string_view sql, std::initializer_list<scheduler::db::Param> params = {},
                                 std::string_view column = "session_id") {
    std::vector<std::string> found;
    for (const auto& row : rows(sql, params)) found.push_back(text(row, column));
    return found;
  }

  static std::string text(const scheduler::db::Row& row, std::string_view column) {
    auto value = row.opt_text(column);
    if (!value) throw std::runtime_error(fmt::format("column {}: {}", column, value.error().message));
    return value->value_or(std::string());
  }
  static std::int64_t number(const scheduler::db::Row& row, std::string_view column) {
    auto value = row.opt_i64(column);
    if (!value) throw std::runtime_error(fmt::format("column {}: {}", column, value.error().message));
    return value->value_or(0);
  }

  // One statement per table, so each sees one state of it.
  Snapshot snapshot() {
    Snapshot snap;
    for (const auto& row : rows("SELECT COALESCE(MAX(id), 0) AS m FROM events")) snap.max_event_id = number(row, "m");
    for (const auto& row : rows("SELECT id, status FROM executions")) snap.executions[text(row, "id")] = text(row, "status");
    for (const auto& row :
         rows("SELECT s.id, s.execution_id, s.status, s.agent_session_id, s.parent_session_id, e.status AS execution_status, "
              "(SELECT ev.payload FROM events ev WHERE ev.session_id = s.id AND ev.event_type = 'state_change' "
              "ORDER BY ev.id DESC LIMIT 1) AS last_change FROM sessions s JOIN executions e ON e.id = s.execution_id "
              "ORDER BY s.created_at, s.id")) {
      SessionRow s{text(row, "id"), text(row, "execution_id"), text(row, "status"),
                   !text(row, "agent_session_id").empty(), !text(row, "parent_session_id").empty(), std::nullopt,
                   text(row, "execution_status")};
      const std::string change = text(row, "last_change");
      if (!change.empty()) {
        nlohmann::json payload = nlohmann::json::parse(change, nullptr, false);
        s.last_change_to = payload.is_object() && payload.contains("to") && payload["to"].is_string()
                               ? payload["to"].get<std::string>()
                               : std::string("<unreadable: ") + change + ">";
      }
      snap.sessions.push_back(std::move(s));
    }
    return snap;
  }

  // Every session's status, now.
  std::map<std::string, std::string> session_statuses() {
    std::map<std::string, std::string> statuses;
    for (const auto& row : rows("SELECT id, status FROM sessions")) statuses[text(row, "id")] = text(row, "status");
    return statuses;
  }

  // (session, msg_seq) -> how many events carry it.
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> stored_seqs() {
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> stored;
    for (const auto& row : rows("SELECT session_id, msg_seq, COUNT(*) AS n FROM events WHERE msg_seq IS NOT NULL "
                                "GROUP BY session_id, msg_seq")) {
      stored[{text(row, "session_id"), number(row, "msg_seq")}] = number(row, "n");
    }
    return stored;
  }

  // Submitted sessions that no queued task will ever start.
  std::vector<std::string> submitted_without_task() {
    return texts("SELECT s.id FROM sessions s WHERE s.status = 'submitted' AND NOT EXISTS "
                 "(SELECT 1 FROM task_queue t WHERE t.session_id = s.id)",
                 {}, "id");
  }

  // How many agent messages of each session carry each operator message: one
  // for every turn of its agent that was given it.
  std::map<SessionText, int> message_runs() {
    std::map<SessionText, int> runs;
    for (const auto& row : rows("SELECT session_id, payload FROM events WHERE msg_seq IS NOT NULL AND payload LIKE "
                                "'%again %'")) {
      const std::string session = text(row, "session_id");
      each_message_text(text(row, "payload"), [&](std::string t) { ++runs[{session, std::move(t)}]; });
    }
    return runs;
  }

  // The operator messages still stored in task rows: all of them, and those
  // in rows handed out to a worker.
  struct StoredMessages {
    std::set<SessionText> any;
    std::set<SessionText> handed_out;
  };
  StoredMessages stored_messages() {
    StoredMessages stored;
    for (const auto& row : rows("SELECT session_id, task_payload, CASE WHEN handed_out_at IS NULL THEN 0 ELSE 1 END "
                                "AS handed FROM task_queue WHERE task_payload LIKE '%again %'")) {
      const std::string session = text(row, "session_id");
      const bool handed = number(row, "handed") != 0;
      each_message_text(text(row, "task_payload"), [&](std::string t) {
        if (handed) stored.handed_out.insert({session, t});
        stored.any.insert({session, std::move(t)});
      });
    }
    return stored;
  }

  // Ended sessions that still hold a task handed out for them.
  std::vector<std::string> ended_with_handed_out() {
    std::vector<std::string> found;
    for (const auto& row : rows("SELECT t.session_id, s.status, COUNT(*) AS n FROM task_queue t JOIN sessions s ON "
                                "s.id = t.session_id WHERE t.handed_out_at IS NOT NULL AND s.status IN ('completed', "
                                "'failed', 'canceled') GROUP BY t.session_id, s.status")) {
      found.push_back(fmt::format("{} ('{}', {} task(s))", text(row, "session_id"), text(row, "status"),
                                  number(row, "n")));
    }
    return found;
  }

  // Turn-complete notices a parent was given more than once for the same
  // turn of a harness worker's child (its last line is unique to the turn).
  std::vector<std::string> repeated_notices() {
    std::vector<std::string> found;
    for (const auto& row : rows("SELECT session_id, payload, COUNT(*) AS n FROM events WHERE event_type = 'platform' "
                                "AND payload LIKE '%turn_complete%' AND payload LIKE '%harness line%' GROUP BY "
                                "session_id, payload HAVING COUNT(*) > 1")) {
      found.push_back(fmt::format("parent {} told {} times: {}", text(row, "session_id"), number(row, "n"),
                                  text(row, "payload")));
    }
    return found;
  }

  // Sessions failed because no task was left to start them.
  std::vector<std::string> failed_without_task() {
    return texts("SELECT session_id FROM events WHERE event_type = 'state_change' AND payload LIKE "
                 "'%\"error_kind\":\"no_task\"%'");
  }

  // Sessions resubmitted (a state_change naming a recovery attempt) after the event `after`.
  std::set<std::string> resubmitted_since(std::int64_t after) {
    const auto ids = texts("SELECT DISTINCT session_id FROM events WHERE event_type = 'state_change' AND id > ? "
                           "AND payload LIKE '%\"recovery_attempt\"%'",
                           {after});
    return {ids.begin(), ids.end()};
  }

  // What is stored of one session, for a report: its events and task rows.
  std::string history(const std::string& session) {
    std::string out;
    for (const auto& row : rows("SELECT id, event_type, msg_seq, payload FROM events WHERE session_id = ? ORDER BY id",
                                {session})) {
      std::string payload = text(row, "payload");
      if (payload.size() > 300) payload = payload.substr(0, 300) + "...";
      out += fmt::format("  event {} {} seq={} {}\n", number(row, "id"), text(row, "event_type"), number(row, "msg_seq"),
                         payload);
    }
    for (const auto& row : rows("SELECT id, task_payload, CASE WHEN handed_out_at IS NULL THEN 0 ELSE 1 END AS handed "
                                "FROM task_queue WHERE session_id = ? ORDER BY id",
                                {session})) {
      out += fmt::format("  task {} handed={} {}\n", number(row, "id"), number(row, "handed"),
                         text(row, "task_payload"));
    }
    return out;
  }

  std::int64_t max_event_id() {
    const auto found = rows("SELECT COALESCE(MAX(id), 0) AS m FROM events");
    return found.empty() ? 0 : number(found.front(), "m");
  }

  // Sessions that have a state_change event newer than `after`.
  std::set<std::string> changed_since(std::int64_t after) {
    const auto ids = texts("SELECT DISTINCT session_id FROM events WHERE event_type = 'state_change' AND id > ? "
                           "AND session_id IS NOT NULL",
                           {after});
    return {ids.begin(), ids.end()};
  }

 private:
  std::optional<scheduler::db::DbPool> pool_;
};

}  // namespace lwcrash
