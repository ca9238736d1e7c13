#pragma once

// Why a coordination tool (delegate, release, escalate) did not do what its
// caller asked: a refusal caused by the request or by the state of the
// session tree, or a failure of the server (storage, file system). The MCP
// endpoint answers the first as invalid params, the second as an internal
// error.

#include <expected>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace scheduler::services {

struct ToolError {
  enum class Kind { Refused, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  static ToolError refused(std::string message) { return {Kind::Refused, std::move(message)}; }
  static ToolError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  // A storage failure, quoted by its display text ("database error: ...").
  static ToolError failed(const ApiError& error) { return {Kind::Failed, error.display()}; }

  bool operator==(const ToolError&) const = default;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

inline std::unexpected<ToolError> refuse(std::string message) {
  return std::unexpected(ToolError::refused(std::move(message)));
}
inline std::unexpected<ToolError> failure(std::string message) {
  return std::unexpected(ToolError::failed(std::move(message)));
}
inline std::unexpected<ToolError> failure(const ApiError& error) { return std::unexpected(ToolError::failed(error)); }

}  // namespace scheduler::services
