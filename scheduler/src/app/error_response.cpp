/*
 * Turns an ApiError into its JSON error response; only Unauthorized errors also get the Bearer
 * challenge header.
 */
#include "app/error_response.hpp"

#include <nlohmann/json.hpp>

namespace scheduler::app {

Response into_response(const ApiError& error) {
  nlohmann::json body = {{"error", error.message()}};
  // The replace handler lets a message with invalid UTF-8 be dumped instead of throwing.
  Response response = Response::json(error.http_status(), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (error.kind() == ApiError::Kind::Unauthorized) response.headers.add("www-authenticate", "Bearer");
  return response;
}

}  // namespace scheduler::app
