#pragma once

// The execution event stream, GET /api/executions/{id}/events/stream: the
// execution's stored events after the client's Last-Event-ID, then new events
// as they are stored and transient worker output as it comes, as server-sent
// events, until the execution ends, the client leaves or the server stops.
//
// A broadcast notice of a stored event carries the stored row and says
// whether every earlier event of the execution was announced before it
// (`in_order`). Such a notice is relayed as it is, without a read, by a
// stream that has nothing to catch up on: with many streams open, an event
// costs one rendering, not one database read per stream. Any other notice
// (no row, out of order, after a lag, or while a read is due) makes the
// stream read the events table again from the last id it sent, so a notice
// it misses or sees twice costs at most one read and never repeats an event.
// Notices that pile up while the stream is busy are handled with one read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broadcast.hpp"
#include "app/http.hpp"
#include "app/router.hpp"
#include "db/events.hpp"

namespace scheduler::api::sse {

struct StreamOptions {
  // How long a stream may stay silent before a keep-alive comment goes out
  // (proxies and browsers drop connections that look idle).
  std::chrono::milliseconds keep_alive{15'000};
  // Runs on the database thread in every read of the events table, after the
  // read's limit is taken and before its query: tests hold a read there to
  // interleave writes with it.
  std::function<void()> before_read;
};

// Appends one stored event as "id: <id>\ndata: <EventResponse JSON>\n\n".
// The JSON writer replaces bad UTF-8, so every event can be written.
void to_sse_event(db::Event event, std::string& out);

// Appends transient worker output as "event: ephemeral\ndata: {"msg_seq":..,
// "payload":..,"session_id":..}\n\n" (no id: it is never replayed).
void to_ephemeral_event(const app::EphemeralEvent& event, std::string& out);

// True when one of the events is the execution's own change to a terminal
// status: no session id, type "state_change", and a payload whose "to" is the
// string "completed", "failed" or "canceled".
bool batch_ends_execution(std::span<const db::Event> events);

// The position to resume after: a Last-Event-ID that is a signed 64-bit
// decimal (optional sign, digits only), else 0.
std::int64_t parse_last_event_id(std::optional<std::string_view> value);

// The route's handler. An unknown execution answers 404 before any stream.
// A client resuming (with Last-Event-ID) an execution that has ended, with
// nothing stored after its last event, is answered 204 No Content, which
// tells an EventSource to stop reconnecting.
boost::asio::awaitable<app::Response> execution_event_stream(const app::AppState& state, app::Request& request,
                                                             StreamOptions options = {});

// The router of the one stream route (kept outside compression).
app::Router router(StreamOptions options = {});

}  // namespace scheduler::api::sse
