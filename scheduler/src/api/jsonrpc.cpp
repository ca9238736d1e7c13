/*
 * Builds and serializes JSON-RPC 2.0 envelopes and serves /rpc. A request body is checked for
 * UTF-8, decoded as a JsonRpcRequest, checked for version "2.0", and dispatched by method name to
 * the A2A handlers. Apart from the UTF-8 refusal, every outcome, errors included, goes back as a
 * 200 JSON response. The MCP endpoint reuses the envelope builders, to_json_text and
 * refuse_non_utf8.
 */
#include "api/jsonrpc.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/handlers/a2a.hpp"
#include "api/records/protocol.hpp"
#include "support/utf8.hpp"

namespace scheduler::api::jsonrpc {

namespace asio = boost::asio;

namespace {

JsonRpcError make_error(std::int32_t code, std::string message) {
  return JsonRpcError{code, std::move(message), std::nullopt};
}

// Why `text` is not UTF-8, in the words clients of text bodies are used to:
// the length of the offending sequence and where it starts, or that the text
// ends in the middle of one. REQUIRES: `text` is not valid UTF-8.
std::string utf8_error_detail(std::string_view text) {
  // `at` is used as the index of the first byte that breaks the text; because of the precondition
  // it lies inside `text`, so byte(at) is in range.
  const std::size_t at = support::utf8_valid_up_to(text);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char first = byte(at);
  std::size_t width = 0;
  // The lead byte sets the expected length, following UTF-8. A continuation byte, C0, C1 or
  // anything from F5 up leaves width 0, so the loop is skipped and the report says 1 byte.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  if (first >= 0xE0 && first <= 0xEF) width = 3;
  if (first >= 0xF0 && first <= 0xF4) width = 4;

  // The bytes that still fit a sequence of this lead byte before the bad one.
  std::size_t good = 1;
  bool truncated = false;
  for (std::size_t k = 1; width != 0 && k < width; ++k) {
    if (at + k >= text.size()) {
      truncated = true;
      break;
    }
    const unsigned char c = byte(at + k);
    bool fits = continuation(c);
    // The second byte's range is narrower after E0, ED, F0 and F4. UTF-8 uses these limits to
    // exclude overlong forms, surrogates and code points above U+10FFFF.
    if (k == 1) {
      if (first == 0xE0) fits = c >= 0xA0 && c <= 0xBF;
      if (first == 0xED) fits = c >= 0x80 && c <= 0x9F;
      if (first == 0xF0) fits = c >= 0x90 && c <= 0xBF;
      if (first == 0xF4) fits = c >= 0x80 && c <= 0x8F;
    }
    if (!fits) break;
    ++good;
  }
  // Example: "a\xE2\x82" gives at=1 and width 3; the byte at 2 fits, then index 3 is past the end,
  // so the text is incomplete from index 1. "a\xE2\x28" stops at the non-continuation byte 0x28
  // and reports a sequence of 1 bytes from index 1.
  if (truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, at);
}

app::Response answer(const JsonRpcResponse& response) { return app::Response::json(200, to_json_text(response)); }

}  // namespace

JsonRpcError internal_error(std::string message) { return make_error(kInternalError, std::move(message)); }
JsonRpcError invalid_params(std::string message) { return make_error(kInvalidParams, std::move(message)); }
JsonRpcError invalid_request(std::string message) { return make_error(kInvalidRequest, std::move(message)); }

JsonRpcResponse error_response(std::optional<JsonRpcId> id, JsonRpcError error) {
  JsonRpcResponse r;
  r.error = std::move(error);
  r.id = std::move(id);
  return r;
}

JsonRpcResponse success_response(std::optional<JsonRpcId> id, nlohmann::json result) {
  JsonRpcResponse r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

void write_json(support::JsonWriter& w, const JsonRpcError& e) {
  w.begin_object();
  w.key("code");
  w.integer(e.code);
  w.key("message");
  w.string(e.message);
  if (e.data) {
    w.key("data");
    w.value(*e.data);
  }
  w.end_object();
}

void write_json(support::JsonWriter& w, const JsonRpcResponse& r) {
  w.begin_object();
  w.key("jsonrpc");
  w.string(r.jsonrpc);
  // `result` and `error` are each written only when set, so the builders' one-of rule decides
  // which key appears.
  if (r.result) {
    w.key("result");
    w.value(*r.result);
  }
  if (r.error) {
    w.key("error");
    write_json(w, *r.error);
  }
  w.key("id");
  if (r.id) {
    r.id->write(w);
  } else {
    w.null();
  }
  w.end_object();
}

std::string to_json_text(const JsonRpcResponse& r) {
  support::JsonWriter w;
  write_json(w, r);
  return std::move(w).take();
}

std::optional<app::Response> refuse_non_utf8(std::string_view body) {
  if (support::is_valid_utf8(body)) return std::nullopt;
  return app::Response::text(400, "Request body didn't contain valid UTF-8: " + utf8_error_detail(body));
}

asio::awaitable<app::Response> handle_rpc(const app::AppState&, app::Request& request) {
  if (auto refused = refuse_non_utf8(request.body)) co_return std::move(*refused);
  // A body that does not decode has no id that can be read, so the error carries a null id. The
  // decoder's message goes in data under "error".
  auto decoded = app::decode::decode_json_text<JsonRpcRequest>(request.body);
  if (!decoded) {
    JsonRpcError error = make_error(kParseError, "Parse error");
    error.data = nlohmann::json{{"error", std::move(decoded).error()}};
    co_return answer(error_response(std::nullopt, std::move(error)));
  }
  JsonRpcRequest& rpc = *decoded;
  // The id of a request with the wrong version is still echoed.
  if (rpc.jsonrpc != "2.0") {
    co_return answer(error_response(std::move(rpc.id), invalid_request("jsonrpc field must be '2.0'")));
  }
  // The A2A methods read no parameters yet.
  if (rpc.method == "SendMessage") co_return answer(handlers::a2a::send_message(std::move(rpc.id)));
  if (rpc.method == "GetTask") co_return answer(handlers::a2a::get_task(std::move(rpc.id)));
  if (rpc.method == "CancelTask") co_return answer(handlers::a2a::cancel_task(std::move(rpc.id)));
  // Each name other than the three A2A methods falls through to here. The name is quoted back in
  // the message.
  co_return answer(error_response(std::move(rpc.id), make_error(kMethodNotFound, "Method not found: " + rpc.method)));
}

app::Router router() {
  app::Router r;
  r.post("/rpc", handle_rpc);
  return r;
}

}  // namespace scheduler::api::jsonrpc
