#pragma once

// Small pieces shared by the row decoders and list reads of the repositories:
// typed column reads that report failure as ApiError, applying a decoder to a
// whole result, and statement texts built once per backend.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::decode {

// The schema and the select lists make a missing column, a NULL in a required
// column or a value of another type impossible in practice; should it happen
// anyway it is a database error, never a partial record.
inline ApiError column_error(std::string_view column, const DbError& e) {
  return ApiError::database(fmt::format("read {} failed: {}", column, e.message));
}

inline Result<std::string> text(const Row& row, std::string_view column) {
  auto v = row.text(column);
  if (!v) return fail(column_error(column, v.error()));
  return std::move(*v);
}

inline Result<std::optional<std::string>> opt_text(const Row& row, std::string_view column) {
  auto v = row.opt_text(column);
  if (!v) return fail(column_error(column, v.error()));
  return std::move(*v);
}

inline Result<std::int64_t> i64(const Row& row, std::string_view column) {
  auto v = row.i64(column);
  if (!v) return fail(column_error(column, v.error()));
  return *v;
}

// Decodes every row in order; the first failing row fails the whole read, so no
// partial list is ever returned.
template <class Decoder>
auto all(const std::vector<Row>& rows, Decoder decoder)
    -> Result<std::vector<typename std::invoke_result_t<Decoder&, const Row&>::value_type>> {
  std::vector<typename std::invoke_result_t<Decoder&, const Row&>::value_type> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto item = decoder(row);
    if (!item) return fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

// A statement text that depends on the backend, built on first use and kept.
// Every call site passes its own lambda, so each site has its own pair of texts.
template <class Build>
const std::string& per_backend(DbBackend backend, Build build) {
  static const std::string sqlite = build(DbBackend::Sqlite);
  static const std::string postgres = build(DbBackend::Postgres);
  return backend == DbBackend::Sqlite ? sqlite : postgres;
}

}  // namespace scheduler::db::decode
