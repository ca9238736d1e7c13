/*
 * Serves the message routes. POST finds the named recipient inside the caller's execution,
 * delivers the parts along with a sender identity, and answers with the delivery's event id and
 * the recipient's status. GET reads a session's message events and turns each stored JSON payload
 * into a history item. The payload readers accept any shape. A payload that fails to parse, lacks
 * a parts array or holds malformed parts gives no sender, an empty body and an empty parts array,
 * not an error. A sender is recognised only in a data part of type "sender" that is the last part.
 */
#include "api/messages.hpp"

#include <utility>

#include "api/records/params.hpp"
#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "db/sessions.hpp"
#include "db/sessions_control.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::messages {

namespace asio = boost::asio;
using services::messaging::MessageSender;

namespace {

// Gives an empty string when the key is missing and also when its value is not a string, so a
// numeric name reads as "".
std::string string_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null for a non-object payload, including the null left by an unparsable one, and when parts is
// missing or not an array. The pointer aims into payload, so it is valid only while payload lives.
const nlohmann::json* parts_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("parts");
  return it != payload.end() && it->is_array() ? &*it : nullptr;
}

// Writes the members in a fixed order: id, sender (an object with name and session_id, or null),
// body, parts, created_at.
void write_item(support::JsonWriter& w, const MessageHistoryItem& item) {
  w.begin_object();
  w.key("id");
  w.integer(item.id);
  w.key("sender");
  if (item.sender) {
    w.begin_object();
    w.key("name");
    w.string(item.sender->name);
    w.key("session_id");
    w.string(item.sender->session_id);
    w.end_object();
  } else {
    w.null();
  }
  w.key("body");
  w.string(item.body);
  w.key("parts");
  w.value(item.parts);
  w.key("created_at");
  w.string(item.created_at);
  w.end_object();
}

// The recipient id comes from the resolved session, not from the name the request sent.
std::string send_reply(const services::messaging::DeliveryOutcome& delivered, std::string_view recipient_id) {
  support::JsonWriter w;
  w.begin_object();
  w.key("event_id");
  w.integer(delivered.event_id);
  w.key("recipient_session_id");
  w.string(recipient_id);
  w.key("session_status");
  w.string(delivered.session_status);
  w.end_object();
  return std::move(w).take();
}

}  // namespace

// Example: [{"text":"a"},{"data":{}},{"text":""},"x"] gives ["a", ""]. The data part and the
// non-object are skipped, but the empty text is kept.
std::vector<std::string> text_of_parts(const nlohmann::json& parts) {
  std::vector<std::string> texts;
  if (!parts.is_array()) return texts;
  for (const nlohmann::json& part : parts) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it != part.end() && it->is_string()) texts.push_back(it->get<std::string>());
  }
  return texts;
}

// Only the last part is examined, so a sender part anywhere else is ignored. The type must equal
// the string "sender". A missing name or session_id becomes an empty string and still gives a
// sender.
std::optional<MessageSender> message_sender_of(const nlohmann::json& payload) {
  const nlohmann::json* parts = parts_of(payload);
  if (parts == nullptr || parts->empty()) return std::nullopt;
  const nlohmann::json& last = parts->back();
  if (!last.is_object()) return std::nullopt;
  auto data = last.find("data");
  if (data == last.end() || !data->is_object()) return std::nullopt;
  auto type = data->find("type");
  if (type == data->end() || *type != "sender") return std::nullopt;
  return MessageSender{string_member(*data, "name"), string_member(*data, "session_id")};
}

// Joins the texts in part order. Example: ["hi", "there"] gives "hi\nthere". An empty text still
// adds a separator, so ["a", ""] gives "a\n".
std::string message_body_of(const nlohmann::json& payload) {
  const nlohmann::json* parts = parts_of(payload);
  if (parts == nullptr) return {};
  std::string body;
  bool first = true;
  for (const std::string& text : text_of_parts(*parts)) {
    if (!first) body += '\n';
    body += text;
    first = false;
  }
  return body;
}

MessageHistoryItem history_item_from_event(const db::Event& event) {
  // Parses without exceptions. A malformed stored payload is set to null, so that one event shows
  // as an empty message instead of failing the whole listing.
  nlohmann::json payload = nlohmann::json::parse(event.payload, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  MessageHistoryItem item;
  item.id = event.id;
  item.sender = message_sender_of(payload);
  item.body = message_body_of(payload);
  const nlohmann::json* parts = parts_of(payload);
  // Keeps parts an array even when the payload had none.
  item.parts = parts != nullptr ? *parts : nlohmann::json::array();
  item.created_at = format_timestamp(event.created_at);
  return item;
}

asio::awaitable<Result<std::string>> send_message(const app::AppState& state, const auth::AuthenticatedSession& caller,
                                                  SendMessageRequest& request) {
  // Both content checks run before any database work. An empty list and a list with nothing
  // deliverable each answer validation_failed.
  if (request.parts.empty()) co_return fail(ApiError::validation_failed("parts must be non-empty"));
  if (!services::messaging::parts_have_content(request.parts)) {
    co_return fail(
        ApiError::validation_failed("parts must contain at least one non-empty text part or file part with bytes"));
  }
  // The recipient is resolved by name within the caller's execution. Any failure is passed back
  // unchanged as the API error.
  auto recipient = co_await state.db.run([&](db::Conn& c) {
    return services::messaging::resolve_recipient(c, caller.execution_id, caller.session_id, request.to);
  });
  if (!recipient) co_return fail(std::move(recipient).error());
  // The sender pairs the caller's name, resolved in the same lookup as the recipient, with the
  // caller's session id.
  std::optional<MessageSender> sender(std::in_place, std::move(recipient->caller_name), caller.session_id);
  // request.parts is moved into delivery, so the request's parts are empty afterwards and must not
  // be read.
  auto delivered =
      co_await services::messaging::deliver_to_session(state.db, *state.queue, state.events, state.pending_stops,
                                                       recipient->session, std::move(request.parts), std::move(sender));
  if (!delivered) co_return fail(std::move(delivered).error());
  co_return send_reply(*delivered, recipient->session.id);
}

asio::awaitable<app::Response> send_message_handler(const app::AppState& state, app::Request& request) {
  const auth::AuthenticatedSession* caller = auth::attached_session(request);
  if (caller == nullptr) co_return app::Response::empty(500);  // the route always authenticates first
  auto body = app::decode::decode_json<SendMessageRequest>(request);
  if (!body) co_return body.error().to_response();
  auto sent = co_await send_message(state, *caller, *body);
  if (!sent) co_return app::into_response(sent.error());
  co_return app::Response::json(200, std::move(*sent));
}

// This route has no authentication step; session_id and since_id come from the query string. The
// session lookup runs first in the same closure, so an unknown session answers with its error
// instead of an empty list.
asio::awaitable<app::Response> list_messages(const app::AppState& state, app::Request& request) {
  auto query = app::decode::decode_query<ListMessagesQuery>(request.query());
  if (!query) co_return query.error().to_response();
  auto events = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<db::Event>> {
    auto session = db::sessions::get_by_id(c, query->session_id);
    if (!session) return fail(std::move(session).error());
    return db::events::list_messages_by_session(c, query->session_id, query->since_id);
  });
  if (!events) co_return app::into_response(events.error());
  support::JsonWriter w;
  w.begin_array();
  for (const db::Event& e : *events) write_item(w, history_item_from_event(e));
  w.end_array();
  co_return app::Response::json(200, std::move(w).take());
}

app::Router router() {
  app::Router r;
  r.get("/api/messages", list_messages);
  r.post("/api/messages", send_message_handler, {.before_body = auth::require_session});
  return r;
}

}  // namespace scheduler::api::messages
