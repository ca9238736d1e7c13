#pragma once

// Small pieces shared by the row decoders and list reads of the repositories:
// typed column reads that report failure as ApiError, a reader that fills a
// record column by column, applying a decoder to a whole result, and statement
// texts built once per backend.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/conn.hpp"
#include "db/helpers.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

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

inline Result<std::optional<std::int64_t>> opt_i64(const Row& row, std::string_view column) {
  auto v = row.opt_i64(column);
  if (!v) return fail(column_error(column, v.error()));
  return *v;
}

// Fills a record one column at a time, the read chosen by the member's type:
// text, optional text, integer, optional integer, or an RFC 3339 timestamp
// (helpers::parse_timestamp). The first column that fails is the one reported;
// the columns after it are not read. Columns with lenient reads (booleans,
// optional timestamps) stay with their helpers at the call site.
//
//   Reader read(row);
//   read("id", page.id);
//   read("created_at", page.created_at);
//   return read.finish(std::move(page));
class Reader {
 public:
  explicit Reader(const Row& row) : row_(row) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void operator()(std::string_view column, std::string& out) { take(out, [&] { return text(row_, column); }); }
  void operator()(std::string_view column, std::optional<std::string>& out) {
    take(out, [&] { return opt_text(row_, column); });
  }
  void operator()(std::string_view column, std::int64_t& out) { take(out, [&] { return i64(row_, column); }); }
  void operator()(std::string_view column, std::optional<std::int64_t>& out) {
    take(out, [&] { return opt_i64(row_, column); });
  }
  void operator()(std::string_view column, support::UtcTime& out) {
    take(out, [&] { return helpers::parse_timestamp(row_, column); });
  }

  // The first failure so far, if any.
  const std::optional<ApiError>& error() const { return error_; }

  // The record, or the first failure.
  template <class Record>
  Result<Record> finish(Record record) const {
    if (error_) return fail(*error_);
    return record;
  }

 private:
  template <class T, class Read>
  void take(T& out, Read read) {
    if (error_) return;
    auto value = read();
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value).error();
    }
  }

  const Row& row_;
  std::optional<ApiError> error_;
};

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
