// Intake of the agent output that workers stream between syncs.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/handlers/worker_sync.hpp"
#include "api/records/protocol.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "db/events.hpp"
#include "db/group_commit.hpp"
#include "db/session_holder.hpp"
#include "db/sessions.hpp"
#include "db/sessions_worker.hpp"
#include "db/status.hpp"
#include "services/notification.hpp"
#include "support/log.hpp"

namespace scheduler::api::handlers::worker_sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "scheduler::api::handlers::worker_sync";

void warn_mismatch(const wp::WorkerMessageRequest& message, const std::string& stored_execution_id) {
  if (stored_execution_id == message.execution_id) return;
  log::warn(kTarget, "worker event execution_id mismatch, using server value",
            {{"session_id", message.session_id},
             {"expected_execution_id", stored_execution_id},
             {"received_execution_id", message.execution_id}});
}

struct Stored {
  std::string execution_id;
  std::optional<std::int64_t> event_id;  // none for a message stored before
};

Worker worker_of(const wp::WorkerMessageRequest& message) {
  if (!message.worker_id || message.worker_id->empty()) return std::nullopt;
  return std::string_view(*message.worker_id);
}

// The session's execution, or none when the message comes from a worker that
// no longer holds the live session: its output would land in the history of
// a session that another turn now writes (and could take the message numbers
// of that turn), so it is taken and dropped, as a message already stored is.
// An ended session takes output from anyone, as before.
Result<std::optional<std::string>> execution_for(db::Conn& c, const wp::WorkerMessageRequest& message) {
  auto view = db::sessions::holder_view(c, message.session_id, worker_of(message));
  if (!view) return fail(std::move(view.error()));
  if (!*view) return fail(ApiError::not_found(fmt::format("session not found: {}", message.session_id)));
  if (!(*view)->held && !db::is_terminal_status((*view)->status)) {
    log::warn(kTarget, "dropping output from a worker that no longer holds the session",
              {{"session_id", message.session_id},
               {"worker_id", message.worker_id ? nlohmann::json(*message.worker_id) : nlohmann::json()},
               {"msg_seq", message.msg_seq}});
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move((*view)->execution_id)};
}

// Stores the message once per (session, msg_seq) and, when it is new, records
// progress. Runs inside a transaction shared with concurrent posts (see
// db::GroupCommit); the notice goes out after its commit.
Result<Stored> store_message(db::Conn& c, const app::AppState& state, const wp::WorkerMessageRequest& message,
                             const std::string& payload) {
  auto held = execution_for(c, message);
  if (!held) return fail(std::move(held.error()));
  if (!*held) return Stored{};
  std::optional<std::string>& execution_id = *held;
  warn_mismatch(message, *execution_id);
  auto id = services::notification::record_event(c, state.events, *execution_id, [&] {
    return db::events::insert_event_dedup(c, *execution_id, message.session_id, "message", payload, message.msg_seq);
  });
  if (!id) return fail(std::move(id.error()));
  if (*id) {
    // Progress goes with the event: a failed touch (a broken database) fails
    // the post, and the worker posts the message again.
    if (auto touched = db::sessions::touch_last_progress(c, message.session_id); !touched) {
      return fail(std::move(touched.error()));
    }
  }
  return Stored{std::move(*execution_id), *id};
}

}  // namespace

asio::awaitable<app::Response> post_worker_event(const app::AppState& state, app::Request& request) {
  auto decoded = app::decode::decode_json<wp::WorkerMessageRequest>(request);
  if (!decoded) co_return decoded.error().to_response();
  wp::WorkerMessageRequest& message = *decoded;

  if (message.ephemeral) {
    auto held = co_await state.db.run([&](db::Conn& c) { return execution_for(c, message); });
    if (!held) co_return app::into_response(held.error());
    if (!*held) co_return app::Response::empty(201);
    std::string& execution_id = **held;
    warn_mismatch(message, execution_id);
    state.events.send(app::EventNotice{std::move(execution_id), 0,
                                       app::EphemeralEvent{std::move(message.session_id), std::move(message.payload),
                                                           message.msg_seq}});
    co_return app::Response::empty(201);
  }

  const std::string payload = services::notification::compact(message.payload);
  auto stored = co_await state.event_commits->run<Stored>(
      state.db, message.session_id, [&](db::Conn& c) { return store_message(c, state, message, payload); });
  if (!stored) co_return app::into_response(stored.error());
  co_return app::Response::empty(201);
}

}  // namespace scheduler::api::handlers::worker_sync
