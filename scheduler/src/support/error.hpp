#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace scheduler {

// The one error of the storage layer, the services and the REST handlers.
// The kind decides the HTTP status; the message goes to the client unchanged.
class ApiError {
 public:
  enum class Kind { Database, NotFound, ValidationFailed, Conflict, Unauthorized, Forbidden, SearchFailed };

  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static ApiError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static ApiError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ApiError validation_failed(std::string m) { return {Kind::ValidationFailed, std::move(m)}; }
  static ApiError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static ApiError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static ApiError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static ApiError search_failed(std::string m) { return {Kind::SearchFailed, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const& { return message_; }
  std::string message() && { return std::move(message_); }

  // HTTP status the error answers with.
  int http_status() const;
  // "database error: {}", "resource not found: {}", ... : the form used when the
  // error is quoted inside another message or written to a log line.
  std::string display() const;
  // The variant name with the message as a quoted string: NotFound("agent not found: a1").
  std::string debug() const;

  bool operator==(const ApiError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, ApiError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<ApiError> fail(ApiError e) { return std::unexpected(std::move(e)); }

}  // namespace scheduler

template <>
struct fmt::formatter<scheduler::ApiError> : fmt::formatter<std::string_view> {
  auto format(const scheduler::ApiError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
