#pragma once

// Pieces shared by the catalogue writes: the SET list of a partial update, and
// the single-number COUNT reads that guard updates and deletes.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db {

// The SET list of a partial update with its bound values: "column = ?" for each
// column given, then "updated_at = CURRENT_TIMESTAMP", so a request that changes
// nothing still moves updated_at. Values are borrowed like every Param: they
// must outlive the statement.
class UpdateSet {
 public:
  // Sets the column when a value is given. An inner empty optional (a nullable
  // column being cleared) binds NULL.
  template <class T>
  void set_if(std::string_view column, const std::optional<T>& value) {
    if (!value) return;
    sql_ += fmt::format("{} = ?, ", column);
    params_.emplace_back(*value);
  }

  // Binds a value of the statement's WHERE clause, after the SET values.
  void bind(Param value) { params_.push_back(value); }

  std::string sql() const { return sql_ + "updated_at = CURRENT_TIMESTAMP"; }
  Params params() const { return params_; }

 private:
  std::string sql_;
  std::vector<Param> params_;
};

// The "cnt" column of a one-row COUNT statement. The statement or the read
// failing gives Database "{what} failed: {reason}".
inline Result<std::int64_t> count_rows(Conn& c, std::string_view sql, std::initializer_list<Param> params,
                                       std::string_view what) {
  auto row = c.fetch_one(sql, params);
  if (!row) return fail(ApiError::database(fmt::format("{} failed: {}", what, row.error().message)));
  auto count = row->i64("cnt");
  if (!count) return fail(ApiError::database(fmt::format("{} failed: {}", what, count.error().message)));
  return *count;
}

}  // namespace scheduler::db
