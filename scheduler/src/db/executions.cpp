/*
 * Reads executions and changes an execution's status by compare-and-swap. update_status_cas moves
 * the status in a single UPDATE only when the current status is one of the expected values. When
 * nothing matches, it probes for the row to tell a conflict from a missing execution. UPDATE texts
 * for one to six expected statuses, terminal and not, are built once into two static arrays;
 * longer lists are formatted per call.
 */
#include "db/executions.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::executions {

namespace {

std::string cas_sql(bool terminal, std::size_t expected_count) {
  std::string marks;
  // One placeholder is written per expected status: with 3, the list reads ?, ?, ?.
  for (std::size_t i = 0; i < expected_count; ++i) marks += i == 0 ? "?" : ", ?";
  // A non-terminal target leaves completed_at as it is: neither set nor cleared.
  return fmt::format("UPDATE executions SET status = ?, updated_at = CURRENT_TIMESTAMP{} WHERE id = ? AND status IN ({})",
                     terminal ? ", completed_at = CURRENT_TIMESTAMP" : "", marks);
}

// Callers expect between one and six statuses (there are six); those texts are
// built once. A longer list is legal and built on the spot.
constexpr std::size_t kCachedLists = 6;

using CasTexts = std::array<std::string, kCachedLists>;

CasTexts build_cas_texts(bool terminal) {
  CasTexts texts;
  for (std::size_t n = 1; n <= kCachedLists; ++n) texts[n - 1] = cas_sql(terminal, n);
  return texts;
}

std::string_view cached_cas_sql(bool terminal, std::size_t expected_count, std::string& scratch) {
  // These statics are built on first use, and C++ makes that initialisation thread-safe. After
  // that, the texts are only read.
  static const CasTexts terminal_texts = build_cas_texts(true);
  static const CasTexts other_texts = build_cas_texts(false);
  // expected_count must be at least one, which update_status_cas ensures before it calls. Slot n-1
  // holds the text for n statuses.
  if (expected_count <= kCachedLists) return (terminal ? terminal_texts : other_texts)[expected_count - 1];
  // The returned view points into scratch, so scratch has to outlive the statement.
  // update_status_cas keeps it alive across execute.
  scratch = cas_sql(terminal, expected_count);
  return scratch;
}

}  // namespace

Result<Execution> execution_from_row(const Row& row) {
  Execution execution;
  decode::Reader read(row);
  read("id", execution.id);
  read("project_id", execution.project_id);
  read("parent_execution_id", execution.parent_execution_id);
  read("context_id", execution.context_id);
  read("status", execution.status);
  read("title", execution.title);
  read("metadata", execution.metadata);
  read("max_depth", execution.max_depth);
  read("max_width", execution.max_width);
  read("created_at", execution.created_at);
  read("updated_at", execution.updated_at);
  // completed_at is parsed outside the Reader and assigned directly, so it never adds an error to
  // finish.
  execution.completed_at = helpers::parse_optional_timestamp(row, "completed_at");
  return read.finish(std::move(execution));
}

Result<Execution> get_by_id(Conn& c, std::string_view id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, project_id, parent_execution_id, context_id, status, title, metadata, max_depth, "
        "max_width, {} as created_at, {} as updated_at, {} as completed_at FROM executions WHERE id = ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt),
        pool::ts_expr(b, TimestampColumn::CompletedAt));
  });
  auto row = c.fetch_one(sql, {id});
  if (!row) return fail(helpers::map_fetch_error("execution", id, std::move(row).error()));
  return execution_from_row(*row);
}

Result<CasOutcome> update_status_cas(Conn& c, std::string_view id, std::string_view new_status,
                                     std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return fail(ApiError::validation_failed("update_status_cas: expected_statuses must not be empty"));
  }
  std::string scratch;
  // Whether the new status is terminal decides whether the chosen text also stamps completed_at.
  const std::string_view sql = cached_cas_sql(is_terminal_status(new_status), expected.size(), scratch);

  std::vector<Param> params;
  params.reserve(2 + expected.size());
  // Parameters are bound in the order of the text: the new status for SET, the id for WHERE, then
  // the expected statuses for IN. With new_status "x" and expected {"a", "b"}, the order is x, id,
  // a, b.
  params.emplace_back(new_status);
  params.emplace_back(id);
  for (std::string_view status : expected) params.emplace_back(status);

  auto changed = c.execute(sql, Params(params));
  if (!changed) return fail(ApiError::database("CAS update execution status failed: " + changed.error().message));
  if (*changed > 0) return CasOutcome::Updated;

  // Nothing matched: tell a status that moved on from a row that is gone.
  auto probe = c.fetch_optional("SELECT 1 FROM executions WHERE id = ?", {id});
  if (!probe) return fail(ApiError::database("CAS existence check failed: " + probe.error().message));
  // The probe runs after the UPDATE matched nothing. If the row exists, its status was not among
  // the expected ones (Conflict); if the row is absent, the answer is NotFound.
  return probe->has_value() ? CasOutcome::Conflict : CasOutcome::NotFound;
}

}  // namespace scheduler::db::executions
