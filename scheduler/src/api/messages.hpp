#pragma once

// Messages between the sessions of one execution, under /api/messages.
//
// POST: a running agent, authenticated by its session id as bearer token,
// sends {"to": <hierarchical name>, "parts": [...]} to another session of its
// execution; the message is delivered marked with the sender's identity.
// GET ?session_id=&since_id=: the "message" events of a session as simplified
// messages (sender, text, parts, time), oldest first; agents poll it with the
// last id they saw.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "api/records/work.hpp"
#include "app/http.hpp"
#include "app/router.hpp"
#include "app/state.hpp"
#include "db/events.hpp"
#include "services/messaging.hpp"
#include "support/error.hpp"

namespace scheduler::api::messages {

// One message of the history.
struct MessageHistoryItem {
  std::int64_t id = 0;
  std::optional<services::messaging::MessageSender> sender;  // written as null when absent
  std::string body;
  nlohmann::json parts;  // always an array
  std::string created_at;
};

// The string values of the parts' "text" members, in part order (an empty
// string counts; other parts add nothing).
std::vector<std::string> text_of_parts(const nlohmann::json& parts);

// The sender data part at the end of a stored message's parts, if any.
std::optional<services::messaging::MessageSender> message_sender_of(const nlohmann::json& payload);
// The texts of the payload's parts joined by "\n".
std::string message_body_of(const nlohmann::json& payload);
MessageHistoryItem history_item_from_event(const db::Event& event);

// Delivers the request within the caller's execution. The reply is
// {"event_id", "recipient_session_id", "session_status"} (in this order).
boost::asio::awaitable<Result<std::string>> send_message(const app::AppState& state,
                                                         const auth::AuthenticatedSession& caller,
                                                         SendMessageRequest& request);

// POST /api/messages (authenticated before its body is read).
boost::asio::awaitable<app::Response> send_message_handler(const app::AppState& state, app::Request& request);
// GET /api/messages
boost::asio::awaitable<app::Response> list_messages(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::messages
