/*
 * Maps each ApiError kind to its HTTP status, its readable prefix and its enumerator name; the
 * three methods switch on kind_ separately, so a new Kind needs a case in each.
 */
#include "support/error.hpp"

#include <nlohmann/json.hpp>

namespace scheduler {

int ApiError::http_status() const {
  switch (kind_) {
    case Kind::Database: return 500;
    case Kind::NotFound: return 404;
    case Kind::ValidationFailed: return 400;
    case Kind::Conflict: return 409;
    case Kind::Unauthorized: return 401;
    case Kind::Forbidden: return 403;
    case Kind::SearchFailed: return 500;
  }
  // Reached only for a kind_ outside the seven enumerators; such a value answers as a server
  // error.
  return 500;
}

std::string ApiError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Database: prefix = "database error: "; break;
    case Kind::NotFound: prefix = "resource not found: "; break;
    case Kind::ValidationFailed: prefix = "validation failed: "; break;
    case Kind::Conflict: prefix = "conflict: "; break;
    case Kind::Unauthorized: prefix = "unauthorized: "; break;
    case Kind::Forbidden: prefix = "forbidden: "; break;
    case Kind::SearchFailed: prefix = "search failed: "; break;
  }
  std::string out;
  // One allocation: NotFound with message "a1" needs the 20-byte prefix plus 2, giving "resource
  // not found: a1".
  out.reserve(prefix.size() + message_.size());
  out.append(prefix).append(message_);
  return out;
}

std::string ApiError::debug() const {
  std::string_view name;
  switch (kind_) {
    case Kind::Database: name = "Database"; break;
    case Kind::NotFound: name = "NotFound"; break;
    case Kind::ValidationFailed: name = "ValidationFailed"; break;
    case Kind::Conflict: name = "Conflict"; break;
    case Kind::Unauthorized: name = "Unauthorized"; break;
    case Kind::Forbidden: name = "Forbidden"; break;
    case Kind::SearchFailed: name = "SearchFailed"; break;
  }
  // The message is dumped as a compact JSON string, so quotes and controls are escaped and invalid
  // UTF-8 is replaced instead of throwing.
  return fmt::format("{}({})", name,
                     nlohmann::json(message_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace scheduler
