#pragma once

// Events: the row record, its decoder, storing an event (once per session and
// sequence number for worker messages) and reading an execution's events after
// a given id. Events are never updated or deleted; their ids give the replay
// order. Announcing a stored event is the caller's step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::events {

struct Event {
  std::int64_t id = 0;
  std::string execution_id;
  std::optional<std::string> session_id;  // empty for an execution-level event
  std::string event_type;                 // "message", "state_change" or "platform"
  std::string payload;                    // JSON text
  std::optional<std::int64_t> msg_seq;    // set for de-duplicated worker messages only
  support::UtcTime created_at{};
};

// Decodes a row holding every column of Event by name (created_at as RFC 3339 text).
Result<Event> event_from_row(const Row& row);

// Stores an event and returns its id. `payload` is JSON text already serialised
// by the caller. Failure: Database "insert event failed: {}" (a missing
// execution or session, an unknown event type) or "get id failed: {}".
Result<std::int64_t> insert_event(Conn& c, std::string_view execution_id, std::optional<std::string_view> session_id,
                                  std::string_view event_type, std::string_view payload);

// Stores a worker message at most once per (session, msg_seq): returns the new
// id, or nothing when that pair is already stored (the stored event stays and
// the new payload is dropped). Failure: Database "insert event dedup failed: {}".
Result<std::optional<std::int64_t>> insert_event_dedup(Conn& c, std::string_view execution_id,
                                                       std::string_view session_id, std::string_view event_type,
                                                       std::string_view payload, std::int64_t msg_seq);

// The execution's events with an id above `after_id`, ascending (0 gives them
// all). Failure: Database "list events since failed: {}" or the decoder's error.
Result<std::vector<Event>> list_since(Conn& c, std::string_view execution_id, std::int64_t after_id);

}  // namespace scheduler::db::events

namespace scheduler::db {
using events::Event;
}  // namespace scheduler::db
