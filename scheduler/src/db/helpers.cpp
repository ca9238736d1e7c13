/*
 * Column readers shared by the row decoders. Each reads a column and falls back in a fixed way:
 * booleans are accepted in two column types, fetch errors become NotFound or Database wording, and
 * timestamps go through support::parse_rfc3339.
 */
#include "db/helpers.hpp"

#include <fmt/format.h>

namespace scheduler::db::helpers {

bool get_bool(const Row& row, std::string_view column) {
  // The boolean read is tried first, then a 32-bit integer, so a flag stored by either backend is
  // accepted.
  if (auto value = row.boolean(column)) return *value;
  if (auto value = row.i32(column)) return *value != 0;
  return false;
}

ApiError map_fetch_error(std::string_view entity, std::string_view id, DbError error) {
  if (error.kind == DbError::Kind::RowNotFound) {
    return ApiError::not_found(fmt::format("{} not found: {}", entity, id));
  }
  return ApiError::database(fmt::format("fetch {} failed: {}", entity, error.message));
}

Result<support::UtcTime> parse_timestamp(const Row& row, std::string_view column) {
  auto text = row.text(column);
  // A failed column read and a failed parse give the same prefix and differ only in the reason.
  if (!text) return fail(ApiError::database(fmt::format("parse {} failed: {}", column, text.error().message)));
  auto parsed = support::parse_rfc3339(*text);
  if (!parsed) return fail(ApiError::database(fmt::format("parse {} failed: {}", column, parsed.error())));
  return *parsed;
}

std::optional<support::UtcTime> parse_optional_timestamp(const Row& row, std::string_view column) {
  auto text = row.opt_text(column);
  // An empty outer optional is a failed read and an empty inner one is NULL; both give no
  // timestamp, as does unparsable text below.
  if (!text || !*text) return std::nullopt;
  auto parsed = support::parse_rfc3339(**text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace scheduler::db::helpers
