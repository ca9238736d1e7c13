/*
 * Keeps a per-session queue of JSON task payloads in the task_queue table. A task is enqueued
 * waiting, with handed_out_at null. pop_by_session takes a session's oldest waiting task and
 * stamps handed_out_at. mark_received stamps received_at, and the settle and drop functions delete
 * handed-out rows. unreceived rereads a handed-out task not yet received, while take_all and
 * delete_by_session empty a session's queue whatever its rows' state. Each failure becomes an
 * ApiError::database whose message names the step, as in "get id failed: ...".
 */
#include "db/task_queue.hpp"

#include <utility>

#include <fmt/format.h>

namespace scheduler::db::task_queue {

namespace {

ApiError database(std::string_view what, const DbError& e) {
  // Produces "<step> failed: <driver message>", for example "begin transaction failed: ...".
  return ApiError::database(fmt::format("{} failed: {}", what, e.message));
}

std::expected<nlohmann::json, std::string> parse_payload(std::string_view text) {
  // nlohmann::json::parse throws on malformed text. The exception is turned into a value, so each
  // caller decides whether that is an error or a row to skip.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Ends a pop that hands out nothing, waiting for the rollback to finish.
Result<void> give_back(Transaction& tx) {
  auto rolled_back = tx.rollback();
  if (!rolled_back) return fail(database("rollback transaction", rolled_back.error()));
  return {};
}

// A task row's columns, its payload still text.
struct TaskColumns {
  std::int64_t id = 0;
  std::string execution_id;
  std::string session_id;
  std::string payload_text;
};

Result<TaskColumns> read_columns(const Row& row) {
  // The id is read directly. The three text columns go through the map_*_error helpers, so a
  // failure names its column.
  auto id = row.i64("id");
  if (!id) return fail(database("get id", id.error()));
  auto execution_id = map_execution_id_error(row.text("execution_id"));
  if (!execution_id) return fail(std::move(execution_id).error());
  auto session_id = map_session_id_error(row.text("session_id"));
  if (!session_id) return fail(std::move(session_id).error());
  auto payload_text = map_task_payload_error(row.text("task_payload"));
  if (!payload_text) return fail(std::move(payload_text).error());
  return TaskColumns{*id, std::move(*execution_id), std::move(*session_id), std::move(*payload_text)};
}

}  // namespace

Result<void> enqueue(Conn& c, std::string_view execution_id, std::string_view session_id,
                     const nlohmann::json& task_payload) {
  std::string payload;
  try {
    // Writes compact output (indent -1) and keeps non-ASCII as UTF-8. Invalid UTF-8 inside strings
    // is replaced with U+FFFD instead of throwing.
    payload = task_payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return fail(ApiError::database(fmt::format("serialize task_payload failed: {}", e.what())));
  }
  auto inserted = c.execute("INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES (?, ?, ?)",
                            {execution_id, session_id, payload});
  if (!inserted) {
    return fail(ApiError::database(
        fmt::format("insert task_queue failed: {}/{}: {}", execution_id, session_id, inserted.error().message)));
  }
  return {};
}

Result<std::optional<QueuedTask>> pop_by_session(Conn& c, std::string_view session_id) {
  // Inside a caller's transaction this is a savepoint, and the row leaves when
  // the caller commits.
  auto tx = Transaction::begin(c);
  if (!tx) return fail(database("begin transaction", tx.error()));

  // On PostgreSQL a row another pop has locked is skipped, so two pops never
  // take the same task; SQLite's single connection serialises pops anyway.
  // id breaks ties of queued_at (whole seconds on SQLite, one instant for every
  // row of a PostgreSQL transaction), keeping a session's tasks in queue order.
  const std::string_view select =
      c.backend() == DbBackend::Postgres
          ? "SELECT id, execution_id, session_id, task_payload FROM task_queue WHERE session_id = ? AND "
            "handed_out_at IS NULL ORDER BY queued_at ASC, id ASC LIMIT 1 FOR UPDATE SKIP LOCKED"
          : "SELECT id, execution_id, session_id, task_payload FROM task_queue WHERE session_id = ? AND "
            "handed_out_at IS NULL ORDER BY queued_at ASC, id ASC LIMIT 1";
  auto found = c.fetch_optional(select, {session_id});
  if (!found) return fail(database("select task by session", found.error()));
  // With no waiting task, the transaction is rolled back and the result is an empty optional, not
  // an error.
  if (!found->has_value()) {
    auto given_back = give_back(*tx);
    if (!given_back) return fail(std::move(given_back).error());
    return std::optional<QueuedTask>{};
  }
  const Row& row = **found;

  auto columns = read_columns(row);
  if (!columns) return fail(std::move(columns).error());
  // Parsed before the mark: a payload that cannot be handed out stays waiting.
  auto payload = decode_task_payload(parse_payload(columns->payload_text));
  if (!payload) return fail(std::move(payload).error());

  auto marked = c.execute(
      "UPDATE task_queue SET handed_out_at = CURRENT_TIMESTAMP WHERE id = ? AND handed_out_at IS NULL", {columns->id});
  if (!marked) return fail(database("mark task handed out", marked.error()));
  if (*marked == 0) {
    // The row left between the select and the delete: someone else has it.
    auto given_back = give_back(*tx);
    if (!given_back) return fail(std::move(given_back).error());
    return std::optional<QueuedTask>{};
  }
  auto committed = tx->commit();
  if (!committed) return fail(database("commit transaction", committed.error()));
  // The row id is returned with the task. It is the key that settle_tasks, holds_any and drop_task
  // take.
  return std::optional<QueuedTask>{
      QueuedTask{std::move(columns->execution_id), std::move(columns->session_id), std::move(*payload), columns->id}};
}

Result<bool> has_task_for_session(Conn& c, std::string_view session_id) {
  // Only waiting tasks count: a session whose tasks are all handed out gives false.
  auto found = c.fetch_optional("SELECT 1 FROM task_queue WHERE session_id = ? AND handed_out_at IS NULL LIMIT 1",
                                {session_id});
  if (!found) return fail(database("has_task_for_session", found.error()));
  return found->has_value();
}

Result<std::optional<QueuedTask>> unreceived(Conn& c, std::string_view session_id) {
  // Reads without changing anything: the session's oldest handed-out task with no received_at yet,
  // in the same queue order as pops.
  auto found = c.fetch_optional(
      "SELECT id, execution_id, session_id, task_payload FROM task_queue WHERE session_id = ? AND handed_out_at IS "
      "NOT NULL AND received_at IS NULL ORDER BY queued_at ASC, id ASC LIMIT 1",
      {session_id});
  if (!found) return fail(database("select task by session", found.error()));
  if (!found->has_value()) return std::optional<QueuedTask>{};
  const Row& row = **found;
  auto columns = read_columns(row);
  if (!columns) return fail(std::move(columns).error());
  auto payload = decode_task_payload(parse_payload(columns->payload_text));
  if (!payload) return fail(std::move(payload).error());
  return std::optional<QueuedTask>{
      QueuedTask{std::move(columns->execution_id), std::move(columns->session_id), std::move(*payload), columns->id}};
}

Result<void> mark_received(Conn& c, std::string_view session_id) {
  // Stamps every handed-out, unreceived task of the session in one statement. Rows already
  // received keep their first stamp, and changing no row is not an error.
  auto marked = c.execute(
      "UPDATE task_queue SET received_at = CURRENT_TIMESTAMP WHERE session_id = ? AND handed_out_at IS NOT NULL AND "
      "received_at IS NULL",
      {session_id});
  if (!marked) return fail(database("mark tasks received", marked.error()));
  return {};
}

namespace {

// "(?, ?, ...)" for `n` ids, and the parameters: the session id, then the ids.
std::string id_list(std::size_t n) {
  // For n = 3 this gives "(?, ?, ?)"; for n = 0 it gives "()", and every caller returns early on
  // an empty span.
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  out += ')';
  return out;
}

std::vector<Param> session_and_ids(std::string_view session_id, std::span<const std::int64_t> ids) {
  std::vector<Param> params;
  params.reserve(ids.size() + 1);
  // The session id comes first because "session_id = ?" precedes the IN list in each statement
  // that uses these parameters.
  params.emplace_back(session_id);
  for (std::int64_t id : ids) params.emplace_back(id);
  return params;
}

}  // namespace

Result<void> mark_received(Conn& c, std::string_view session_id, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  // Like the session-wide overload, but limited to the listed ids. Ids of another session, or not
  // yet handed out, are left alone.
  const std::string sql = fmt::format(
      "UPDATE task_queue SET received_at = CURRENT_TIMESTAMP WHERE session_id = ? AND handed_out_at IS NOT NULL AND "
      "received_at IS NULL AND id IN {}",
      id_list(ids.size()));
  const auto params = session_and_ids(session_id, ids);
  auto marked = c.execute(sql, Params(params));
  if (!marked) return fail(database("mark tasks received", marked.error()));
  return {};
}

Result<bool> holds_any(Conn& c, std::string_view session_id, std::span<const std::int64_t> ids) {
  if (ids.empty()) return false;
  // True when any listed id is still a handed-out row of this session, received or not. Waiting
  // rows and rows of other sessions do not count.
  const std::string sql = fmt::format(
      "SELECT 1 FROM task_queue WHERE session_id = ? AND handed_out_at IS NOT NULL AND id IN {} LIMIT 1",
      id_list(ids.size()));
  const auto params = session_and_ids(session_id, ids);
  auto found = c.fetch_optional(sql, Params(params));
  if (!found) return fail(database("read handed-out tasks", found.error()));
  return found->has_value();
}

Result<std::uint64_t> settle_tasks(Conn& c, std::string_view session_id, std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::uint64_t{0};
  const std::string sql = fmt::format(
      "DELETE FROM task_queue WHERE session_id = ? AND handed_out_at IS NOT NULL AND id IN {}", id_list(ids.size()));
  const auto params = session_and_ids(session_id, ids);
  auto deleted = c.execute(sql, Params(params));
  if (!deleted) return fail(database("settle handed-out task", deleted.error()));
  return *deleted;
}

Result<std::uint64_t> settle_turn(Conn& c, std::string_view session_id) {
  // Turns run in the order their tasks were handed out, which is queue order.
  auto deleted = c.execute(
      "DELETE FROM task_queue WHERE id = (SELECT id FROM task_queue WHERE session_id = ? AND handed_out_at IS NOT "
      "NULL ORDER BY queued_at ASC, id ASC LIMIT 1)",
      {session_id});
  if (!deleted) return fail(database("settle handed-out task", deleted.error()));
  return *deleted;
}

Result<std::uint64_t> drop_handed_out(Conn& c, std::string_view session_id) {
  // Removes every handed-out task of the session, received or not, and leaves the waiting ones.
  auto deleted =
      c.execute("DELETE FROM task_queue WHERE session_id = ? AND handed_out_at IS NOT NULL", {session_id});
  if (!deleted) return fail(database("settle handed-out task", deleted.error()));
  return *deleted;
}

Result<void> drop_task(Conn& c, std::int64_t id) {
  // Deletes by id alone, whatever the row's session or state. A missing id is not an error.
  auto deleted = c.execute("DELETE FROM task_queue WHERE id = ?", {id});
  if (!deleted) return fail(database("settle handed-out task", deleted.error()));
  return {};
}

Result<std::vector<QueuedTask>> take_all(Conn& c, std::string_view session_id) {
  // Reads waiting and handed-out tasks alike, oldest first.
  auto rows = c.fetch_all(
      "SELECT id, execution_id, session_id, task_payload FROM task_queue WHERE session_id = ? ORDER BY queued_at "
      "ASC, id ASC",
      {session_id});
  if (!rows) return fail(database("take session tasks", rows.error()));
  std::vector<QueuedTask> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto columns = read_columns(row);
    if (!columns) return fail(std::move(columns).error());
    // A payload that no pop could hand out carries nothing; it leaves with the rest.
    auto payload = parse_payload(columns->payload_text);
    // Unlike pop_by_session, a parse failure here is skipped rather than returned.
    if (!payload) continue;
    out.push_back(
        QueuedTask{std::move(columns->execution_id), std::move(columns->session_id), std::move(*payload), columns->id});
  }
  // The delete runs only after every row has been read, so a column read failure above returns
  // before anything is removed.
  auto deleted = c.execute("DELETE FROM task_queue WHERE session_id = ?", {session_id});
  if (!deleted) return fail(database("take session tasks", deleted.error()));
  return out;
}

Result<std::uint64_t> delete_by_session(Conn& c, std::string_view session_id) {
  // Returns how many rows were removed, waiting and handed-out alike.
  auto deleted = c.execute("DELETE FROM task_queue WHERE session_id = ?", {session_id});
  if (!deleted) return fail(database("delete_by_session", deleted.error()));
  return *deleted;
}

Result<std::int64_t> count(Conn& c) {
  // Counts waiting tasks across all sessions and leaves out handed-out ones. The alias lets the
  // value be read by name.
  auto row = c.fetch_one("SELECT COUNT(*) as count FROM task_queue WHERE handed_out_at IS NULL");
  if (!row) return fail(database("count task_queue", row.error()));
  auto n = row->i64("count");
  if (!n) return fail(database("get count", n.error()));
  return *n;
}

Result<std::string> map_execution_id_error(DbResult<std::string> value) {
  if (!value) return fail(database("get execution_id", value.error()));
  return std::move(*value);
}

Result<std::string> map_session_id_error(DbResult<std::string> value) {
  if (!value) return fail(database("get session_id", value.error()));
  return std::move(*value);
}

Result<std::string> map_task_payload_error(DbResult<std::string> value) {
  if (!value) return fail(database("get task_payload", value.error()));
  return std::move(*value);
}

Result<nlohmann::json> decode_task_payload(std::expected<nlohmann::json, std::string> parsed) {
  // The parse message is appended, giving "deserialize task_payload failed: <reason>".
  if (!parsed) return fail(ApiError::database("deserialize task_payload failed: " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace scheduler::db::task_queue
