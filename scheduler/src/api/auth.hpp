#pragma once

// Authentication of running agents: an agent calls on behalf of its session
// with "Authorization: Bearer <session id>". Used by the routes that act for a
// session (POST /api/messages, the MCP endpoint); no other route checks a
// caller.
//
// As a route's before-body hook, a failed authentication is answered from the
// request head alone, before the body is read or decoded:
//
//   r.post("/api/messages", send_message_handler, {.before_body = auth::require_session});
//   ... in the handler: const AuthenticatedSession& caller = *auth::attached_session(req);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "support/session_role.hpp"

namespace scheduler::app {
struct AppState;
}

namespace scheduler::api::auth {

// The caller's session as it stood when it was authenticated.
struct AuthenticatedSession {
  std::string session_id;
  std::string execution_id;
  std::string agent_id;
  std::string status;  // never terminal
  std::optional<std::string> project_id;
  std::int64_t depth = 0;  // ancestors within the execution, at most 11
  std::int64_t max_depth = 0;
  std::int64_t max_width = 0;
  SessionRole role = SessionRole::RootLead;
};

// A failed authentication. Answered as the kind's status with the body
// {"detail": message, "error": code}; logs nothing.
class AuthError {
 public:
  enum class Kind {
    Unauthorized,       // 401 "unauthorized", with www-authenticate: Bearer
    SessionTerminated,  // 404 "session_terminated"
    Internal,           // 500 "internal_error"
  };

  AuthError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  app::Response into_response() const;

  bool operator==(const AuthError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// Reads the bearer token of the first Authorization header and the session it
// names, with its execution and depth (three reads, no transaction).
boost::asio::awaitable<std::expected<AuthenticatedSession, AuthError>> authenticate(const app::Headers& headers,
                                                                                   const app::AppState& state);

// Before-body hook: answers the AuthError, or leaves the AuthenticatedSession
// in the request's attachment for the handler.
boost::asio::awaitable<std::optional<app::Response>> require_session(const app::AppState& state,
                                                                     app::Request& request);

// The session require_session attached; nullptr when there is none.
const AuthenticatedSession* attached_session(const app::Request& request);

}  // namespace scheduler::api::auth
