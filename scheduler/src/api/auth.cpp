/*
 * Checks the bearer token on a request against the sessions table and builds the caller's
 * AuthenticatedSession. authenticate validates the Authorization header text and scheme, then
 * load_session reads the session, its execution and its depth on one leased connection. Every
 * failure becomes an AuthError, whose into_response writes the JSON body and status.
 * require_session wraps authenticate as a hook that stores the result in the request's attachment,
 * and attached_session reads it back.
 */
#include "api/auth.hpp"

#include <string_view>
#include <utility>

#include "app/state.hpp"
#include "db/executions.hpp"
#include "db/sessions.hpp"
#include "db/status.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::auth {

namespace asio = boost::asio;

namespace {

// The scheme with its trailing space; the token starts right after it.
constexpr std::string_view kScheme = "Bearer ";

// The ancestors are climbed within the execution only, and at most 11 levels,
// so a corrupt parent chain (a cycle) cannot make the walk run away.
constexpr std::string_view kDepthSql =
    "WITH RECURSIVE ancestors(id, parent_session_id, lvl) AS (SELECT id, parent_session_id, 0 FROM sessions "
    "WHERE id = ? AND execution_id = ? UNION ALL SELECT s.id, s.parent_session_id, a.lvl + 1 FROM sessions s "
    "JOIN ancestors a ON s.id = a.parent_session_id WHERE s.execution_id = ? AND a.lvl < 11 ) "
    "SELECT COALESCE(MAX(lvl), 0) as depth FROM ancestors";

// Accepts tab and printable ASCII (32 to 126) only; any other byte rejects the whole header value.
bool is_header_text(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Compares the first seven bytes ASCII case-insensitively, so "bearer x" and "BEARER x" match too.
bool starts_with_scheme(std::string_view value) {
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    char want = kScheme[i];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want + 32);
    if (c != want) return false;
  }
  return true;
}

// The trailing return covers enum values outside the three named kinds.
std::string_view error_code(AuthError::Kind kind) {
  switch (kind) {
    case AuthError::Kind::Unauthorized: return "unauthorized";
    case AuthError::Kind::SessionTerminated: return "session_terminated";
    case AuthError::Kind::Internal: return "internal_error";
  }
  return "internal_error";
}

// Same fallback as error_code, so an unknown kind is answered as 500.
int http_status(AuthError::Kind kind) {
  switch (kind) {
    case AuthError::Kind::Unauthorized: return 401;
    case AuthError::Kind::SessionTerminated: return 404;
    case AuthError::Kind::Internal: return 500;
  }
  return 500;
}

AuthError unauthorized(std::string message) { return AuthError(AuthError::Kind::Unauthorized, std::move(message)); }
// Database and pool failures keep their display text as the detail of a 500.
AuthError internal(const ApiError& error) { return AuthError(AuthError::Kind::Internal, error.display()); }

// The database part of authenticate(), on one leased connection.
std::expected<AuthenticatedSession, AuthError> load_session(db::Conn& c, std::string_view token) {
  // The token is used directly as the session id.
  auto session = db::sessions::get_by_id(c, token);
  if (!session) {
    // An unknown session is 401, but any other read failure is 500, so a database fault is never
    // reported as a bad token.
    if (session.error().kind() == ApiError::Kind::NotFound) return std::unexpected(unauthorized("session not found"));
    return std::unexpected(internal(session.error()));
  }
  // Checked before the execution read, so a finished session costs only one query.
  if (db::is_terminal_status(session->status)) {
    return std::unexpected(AuthError(AuthError::Kind::SessionTerminated, "session is in terminal state"));
  }
  auto execution = db::executions::get_by_id(c, session->execution_id);
  if (!execution) return std::unexpected(internal(execution.error()));

  // The ids are bound three times, once for each placeholder in the query. For example, a session
  // whose parent has its own parent within the execution gives rows at levels 0, 1 and 2, so the
  // depth is 2.
  auto row = c.fetch_one(kDepthSql, {session->id, session->execution_id, session->execution_id});
  // A failed fetch and a missing depth column both end in the same internal error below.
  db::DbResult<std::int64_t> depth = row ? row->i64("depth") : db::DbResult<std::int64_t>(std::unexpected(row.error()));
  if (!depth) return std::unexpected(internal(ApiError::database("compute depth failed: " + depth.error().message)));

  AuthenticatedSession caller;
  // session_role gets whether a parent exists, the computed depth and the execution's limit.
  caller.role = session_role(session->parent_session_id.has_value(), *depth, execution->max_depth);
  caller.session_id = std::move(session->id);
  caller.execution_id = std::move(session->execution_id);
  caller.agent_id = std::move(session->agent_id);
  caller.status = std::move(session->status);
  caller.project_id = std::move(execution->project_id);
  caller.depth = *depth;
  caller.max_depth = execution->max_depth;
  caller.max_width = execution->max_width;
  return caller;
}

}  // namespace

// Keys are written as detail and then error.
app::Response AuthError::into_response() const {
  support::JsonWriter w;
  w.begin_object();
  w.key("detail");
  w.string(message_);
  w.key("error");
  w.string(error_code(kind_));
  w.end_object();
  app::Response response = app::Response::json(http_status(kind_), std::move(w).take());
  // Only a 401 carries the challenge header.
  if (kind_ == Kind::Unauthorized) response.headers.add("www-authenticate", "Bearer");
  return response;
}

asio::awaitable<std::expected<AuthenticatedSession, AuthError>> authenticate(const app::Headers& headers,
                                                                            const app::AppState& state) {
  // A header present but holding control or non-ASCII bytes is answered the same as a missing one.
  auto value = headers.find("authorization");
  if (!value || !is_header_text(*value)) co_return std::unexpected(unauthorized("missing Authorization header"));
  // Using <= rejects "Bearer " with nothing after it, so the token is never empty.
  if (value->size() <= kScheme.size() || !starts_with_scheme(*value)) {
    co_return std::unexpected(unauthorized("invalid Authorization format, expected Bearer <token>"));
  }
  // The token is the rest of the value, not trimmed; extra spaces after the scheme become part of
  // it.
  const std::string_view token = value->substr(kScheme.size());

  // The outer Result only carries a connection that could not be leased.
  using Outcome = std::expected<AuthenticatedSession, AuthError>;
  // load_session's own expected is wrapped in the pool's Result, giving two layers.
  auto outcome = co_await state.db.run([&](db::Conn& c) -> Result<Outcome> { return load_session(c, token); });
  // Only the outer failure, a connection that could not be leased, is handled here.
  if (!outcome) co_return std::unexpected(internal(outcome.error()));
  co_return std::move(*outcome);
}

asio::awaitable<std::optional<app::Response>> require_session(const app::AppState& state, app::Request& request) {
  auto caller = co_await authenticate(request.headers, state);
  if (!caller) co_return caller.error().into_response();
  // The attachment is filled only on success; an empty optional tells the caller to go on to the
  // body.
  request.attachment = std::move(*caller);
  co_return std::nullopt;
}

// The pointer form of any_cast gives nullptr when the attachment is empty or holds another type.
const AuthenticatedSession* attached_session(const app::Request& request) {
  return std::any_cast<AuthenticatedSession>(&request.attachment);
}

}  // namespace scheduler::api::auth
