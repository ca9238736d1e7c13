/*
 * Handlers for the sessions API: each one decodes its path, query or body, does its database work
 * inside one state.db.run closure, and turns the Result into a JSON reply or an error response.
 * Cancel and complete share end_session, which ends the session and its subtree through the
 * cascade service, retries a bounded number of times when the status moves underneath it, tells
 * the parent through notify_parent_of_termination and ends the execution of a root. Stop runs in
 * an explicit transaction: it locks the execution and then the session, flushes queued tasks, and
 * either moves an unclaimed session to input-required or records a stop request in pending_stops,
 * and wakes long-polling workers after the commit.
 */
#include "api/sessions.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/catalogue_rules.hpp"
#include "api/records/params.hpp"
#include "api/records/responses.hpp"
#include "api/records/work.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "common/a2a.hpp"
#include "db/agents.hpp"
#include "db/executions.hpp"
#include "db/sessions_control.hpp"
#include "db/status.hpp"
#include "db/task_queue.hpp"
#include "services/cascade.hpp"
#include "services/messaging.hpp"
#include "services/notification.hpp"
#include "services/recovery_manual.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"

namespace scheduler::api::sessions {

namespace asio = boost::asio;
using catalogue::IdPath;

namespace {

constexpr std::string_view kTarget = "scheduler::api::sessions";

// Used for the small flag replies; the status is always 200 and the body is the compact text of
// the given JSON.
app::Response json_answer(const nlohmann::json& body) {
  return app::Response::json(200, services::notification::compact(body));
}

// Both error builders produce a conflict that quotes the status seen at the moment of the check.
ApiError already_terminal(std::string_view status) {
  return ApiError::conflict(fmt::format("session is already in terminal state: {}", status));
}

ApiError not_idle(std::string_view status) {
  return ApiError::conflict(fmt::format("session must be 'input-required' to complete (current: {})", status));
}

// Ends the execution of a root session that was cancelled or completed. An
// execution that has ended already (or moved on) is left as it is.
Result<void> end_execution(db::Conn& c, const app::EventSender& events, std::string_view execution_id,
                           std::string_view target) {
  // Reading first makes a missing execution fail with the lookup's own error before any status
  // change is tried.
  auto execution = db::executions::get_by_id(c, execution_id);
  if (!execution) return fail(std::move(execution).error());
  // The target is the verb, "canceled" or "completed", used as the new status, and the move
  // applies only from one of the three listed non-terminal statuses, so an execution that has
  // already ended keeps its status.
  auto move = services::notification::change_execution_status(c, events, execution_id, target,
                                                              {"submitted", "working", "input-required"});
  if (!move) return fail(std::move(move).error());
  // NotFound here means the row vanished after the read above; any other outcome, including an
  // execution that had already moved on, counts as success.
  if (move->outcome == db::CasOutcome::NotFound) {
    return fail(ApiError::not_found(fmt::format("execution not found: {}", execution_id)));
  }
  return {};
}

// Cancel and complete differ in their precondition, the cascade's flag, the
// verb of the parent notice and whether a pending stop is dropped.
struct Ending {
  // True for cancel: this selects the precondition, the cascade's flag and the dropping of a
  // pending stop.
  bool cancel;
  std::string_view verb;     // "canceled" / "completed"
  std::string_view outcome;  // the reply's flag
};

asio::awaitable<app::Response> end_session(const app::AppState& state, app::Request& request, Ending how) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();

  auto ended = co_await state.db.run([&](db::Conn& c) -> Result<std::uint64_t> {
    auto session = db::sessions::get_by_id(c, path->id);
    if (!session) return fail(std::move(session).error());
    // Cancel accepts any non-terminal session, while complete accepts only one that is idle in
    // input-required.
    if (how.cancel && db::is_terminal_status(session->status)) return fail(already_terminal(session->status));
    if (!how.cancel && session->status != "input-required") return fail(not_idle(session->status));
    // The session ends first; should another actor move it meanwhile, its
    // subtree is left alone and the request is judged again on what it is now.
    services::cascade::SessionEnd end;
    // Up to four cascade calls (attempts 0 through 3). When one reports moved_to, complete fails
    // at once. Cancel fails if the new status is terminal, and otherwise tries again with it. A
    // fourth change in a row gives up with a conflict.
    for (int attempt = 0;; ++attempt) {
      end = services::cascade::end_session_and_subtree(c, state.events, *state.queue, *session, how.cancel);
      if (end.outcome.error) return fail(std::move(*end.outcome.error));
      if (!end.moved_to) break;
      if (!how.cancel) return fail(not_idle(*end.moved_to));
      if (db::is_terminal_status(*end.moved_to)) return fail(already_terminal(*end.moved_to));
      if (attempt == 3) return fail(ApiError::conflict("session status changed concurrently"));
      // Stores the status the cascade found, so the next attempt starts from what is in the row
      // now.
      session->status = std::move(*end.moved_to);
    }
    // Only cancel removes a pending stop entry for the session; complete leaves the set as it is.
    if (how.cancel) services::messaging::take_stop_request(state.pending_stops, session->id);
    if (auto told = notify_parent_of_termination(c, state, *session, how.verb); !told) {
      return fail(std::move(told).error());
    }
    // Only a root session, one with no parent, takes its execution with it, and the execution gets
    // the same verb as its status.
    if (!session->parent_session_id) {
      if (auto done = end_execution(c, state.events, session->execution_id, how.verb); !done) {
        return fail(std::move(done).error());
      }
    }
    // The number of sessions the cascade ended, sent as sessions_terminated; the reply is, for
    // example, {"canceled":true,"sessions_terminated":3}.
    return end.outcome.terminated;
  });
  if (!ended) co_return app::into_response(ended.error());
  co_return json_answer({{how.outcome, true}, {"sessions_terminated", *ended}});
}

}  // namespace

Result<void> notify_parent_of_termination(db::Conn& c, const app::AppState& state, const db::Session& session,
                                          std::string_view verb) {
  // A root has no parent to tell, so this succeeds without writing anything.
  if (!session.parent_session_id) return {};
  auto agent = db::agents::get_by_id(c, session.agent_id);
  // Any failure of the agent lookup falls back to the raw agent id; only success uses the name.
  std::string label = agent ? std::move(agent->name) : session.agent_id;
  // Line breaks are turned into spaces so that the bracketed first line of the notice stays on one
  // line.
  for (char& ch : label) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  const std::string notice =
      fmt::format("[session {} ({}) was {} by user]\n\nThe child session has been terminated.", session.id,
                  support::trim_unicode_space(label), verb);
  // Leave tells give_notice not to move a parent that is idle waiting for input.
  auto given = services::messaging::give_notice(
      c, *state.queue, state.events, state.pending_stops, *session.parent_session_id,
      common::a2a::build_message(common::a2a::kRoleUser, {nlohmann::json{{"text", notice}}}),
      services::messaging::IdleSession::Leave);
  if (!given) return fail(std::move(given).error());
  return {};
}

asio::awaitable<app::Response> list_sessions(const app::AppState& state, app::Request& request) {
  auto query = app::decode::decode_query<ListSessionsQuery>(request.query());
  if (!query) co_return query.error().to_response();
  // Both filters are optional and are passed straight to the query; if neither is given, every
  // session is listed.
  auto sessions = co_await state.db.run(
      [&](db::Conn& c) { return db::sessions::list_filtered(c, query->status, query->execution_id); });
  if (!sessions) co_return app::into_response(sessions.error());
  std::vector<SessionResponse> out;
  out.reserve(sessions->size());
  for (db::Session& s : *sessions) out.push_back(session_to_response(std::move(s)));
  co_return app::Response::json(200, to_json_text(out));
}

asio::awaitable<app::Response> get_session(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto session = co_await state.db.run([&](db::Conn& c) { return db::sessions::get_by_id(c, path->id); });
  if (!session) co_return app::into_response(session.error());
  co_return app::Response::json(200, to_json_text(session_to_response(std::move(*session))));
}

asio::awaitable<app::Response> list_session_events(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  // Looking up the session first makes an unknown id fail as not found instead of answering with
  // an empty list.
  auto events = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<db::Event>> {
    auto session = db::sessions::get_by_id(c, path->id);
    if (!session) return fail(std::move(session).error());
    return db::events::list_by_session(c, path->id);
  });
  if (!events) co_return app::into_response(events.error());
  std::vector<EventResponse> out;
  out.reserve(events->size());
  for (db::Event& e : *events) out.push_back(event_to_response(std::move(e)));
  co_return app::Response::json(200, to_json_text(out));
}

asio::awaitable<app::Response> stop_session(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();

  struct Stopped {
    std::uint64_t flushed = 0;
    bool request_stop = false;  // a worker holds the session: ask it to stop the turn
  };
  auto stopped = co_await state.db.run([&](db::Conn& c) -> Result<Stopped> {
    // Its execution and parent never change: read first to lock in order.
    auto seen = db::sessions::get_by_id(c, path->id);
    if (!seen) return fail(std::move(seen).error());
    // The flush and the move of an unclaimed session go together: a crash or
    // a failure between them would leave a submitted session that no queued
    // task will ever start.
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(services::notification::begin_failed(tx.error()));
    // The execution before the session, the order of a message and of the
    // execution's own end, so none of them waits on another: exclusively for
    // a root, whose stop may move it.
    const auto execution_lock =
        seen->parent_session_id ? db::executions::RowLock::KeyShare : db::executions::RowLock::Update;
    if (auto locked = db::executions::lock_status(c, seen->execution_id, execution_lock); !locked) {
      return fail(std::move(locked).error());
    }
    if (auto locked = db::sessions::lock_status(c, path->id); !locked) return fail(std::move(locked).error());
    // Entered in the set while the row is held, so that anything that ends
    // the worker's hold afterwards (it waits for this commit) finds it there.
    bool entered = false;
    // Commits and returns the result; if the commit fails, the stop request rolls back, so the
    // in-memory entry is removed as well to keep the set matching the stored rows.
    auto done = [&](Stopped out) -> Result<Stopped> {
      if (auto committed = tx->commit(); !committed) {
        if (entered) (void)state.pending_stops.take(path->id);
        return fail(services::notification::commit_failed(committed.error()));
      }
      return out;
    };
    // Records the stop request in the row and in the set, both before the commit, so a worker that
    // waits on this commit finds the request when it resumes.
    auto request_stop = [&](Stopped& out) -> Result<void> {
      if (auto recorded = db::sessions::record_stop_request(c, path->id); !recorded) {
        return fail(std::move(recorded).error());
      }
      out.request_stop = true;
      entered = state.pending_stops.insert(path->id);
      return {};
    };
    // Read again under the lock, because the status seen before the lock may already be out of
    // date.
    auto session = db::sessions::get_by_id(c, path->id);
    if (!session) return fail(std::move(session).error());
    if (db::is_terminal_status(session->status)) return fail(already_terminal(session->status));

    Stopped out;
    // The task of the turn a worker runs now leaves with the stop, as the
    // turn does; only the tasks still waiting are flushed and counted.
    if (auto dropped = db::task_queue::drop_handed_out(c, session->id); !dropped) {
      return fail(std::move(dropped).error());
    }
    auto flushed = db::task_queue::delete_by_session(c, session->id);
    if (!flushed) return fail(std::move(flushed).error());
    out.flushed = *flushed;
    // Logged only when tasks were actually removed; the count is returned either way.
    if (out.flushed > 0) {
      log::info(kTarget, "Flushed queued tasks on stop-turn",
                {{"session_id", session->id}, {"tasks_flushed", out.flushed}});
    }
    // Any non-terminal status other than submitted means a worker may hold the session, so the
    // stop is left for that worker to act on.
    if (session->status != "submitted") {
      if (auto asked = request_stop(out); !asked) return fail(std::move(asked).error());
      return done(out);
    }
    // No worker has claimed it: it simply waits for the user again.
    auto moved = services::notification::change_session_status(c, state.events, kTarget, session->execution_id,
                                                               session->id, "submitted", "input-required");
    if (!moved) return fail(std::move(moved).error());
    if (*moved) {
      // For a root, the execution also moves to input-required. A failure here is only logged, and
      // the session's stop still commits.
      if (!session->parent_session_id) {
        auto move = services::notification::change_execution_status(c, state.events, session->execution_id,
                                                                    "input-required", {"submitted", "working"});
        if (!move) {
          log::warn(kTarget, "stop: moving the execution to input-required failed",
                    {{"execution_id", session->execution_id}, {"error", move.error().display()}});
        } else if (move->outcome != db::CasOutcome::Updated) {
          log::warn(kTarget, "stop: execution not moved to input-required",
                    {{"execution_id", session->execution_id}, {"status", move->from}});
        }
      }
      return done(out);
    }
    // A worker claimed it meanwhile (or it ended): see where it stands now.
    auto now = db::sessions::get_by_id(c, session->id);
    if (!now) return fail(std::move(now).error());
    if (db::is_terminal_status(now->status)) return fail(already_terminal(now->status));
    // Only a session that is now working gets a stop request; any other non-terminal status just
    // keeps the flush.
    if (now->status == "working") {
      if (auto asked = request_stop(out); !asked) return fail(std::move(asked).error());
    }
    return done(out);
  });
  if (!stopped) co_return app::into_response(stopped.error());
  // Woken only after the transaction has committed, so a woken worker can already see the
  // committed stop request.
  if (stopped->request_stop) {
    // Long-polling workers look at the set when woken.
    queue::wake_waiters(*state.queue);
    log::info(kTarget, "Stop-turn command issued", {{"session_id", path->id}});
  }
  co_return json_answer({{"stopped", true}, {"tasks_flushed", stopped->flushed}});
}

asio::awaitable<app::Response> cancel_session(const app::AppState& state, app::Request& request) {
  co_return co_await end_session(state, request, Ending{true, "canceled", "canceled"});
}

asio::awaitable<app::Response> complete_session(const app::AppState& state, app::Request& request) {
  co_return co_await end_session(state, request, Ending{false, "completed", "completed"});
}

asio::awaitable<app::Response> post_message(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<PostMessageRequest>(request);
  if (!body) co_return body.error().to_response();
  // Two separate checks: an empty list gets one message, and a list without any content part gets
  // another.
  if (body->parts.empty()) co_return app::into_response(ApiError::validation_failed("parts must be non-empty"));
  if (!services::messaging::parts_have_content(body->parts)) {
    co_return app::into_response(ApiError::validation_failed(
        "parts must contain at least one non-empty text part or file part with bytes"));
  }
  auto session = co_await state.db.run([&](db::Conn& c) { return db::sessions::get_by_id(c, path->id); });
  if (!session) co_return app::into_response(session.error());
  // The session is read in its own database call and then handed to deliver_to_session, which does
  // its own database work.
  auto delivered = co_await services::messaging::deliver_to_session(
      state.db, *state.queue, state.events, state.pending_stops, *session, std::move(body->parts), std::nullopt);
  if (!delivered) co_return app::into_response(delivered.error());
  co_return json_answer({{"event_id", delivered->event_id},
                         {"execution_status", delivered->execution_status},
                         {"session_status", delivered->session_status}});
}

asio::awaitable<app::Response> recover_session(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<RecoverSessionRequest>(request);
  if (!body) co_return body.error().to_response();
  // A missing message is left for manual_recover; an empty one passes this check with zero
  // characters.
  if (body->message) {
    // Counted in characters, not bytes: every byte that does not continue a
    // UTF-8 sequence starts one.
    std::size_t chars = 0;
    // For example, "é" is the bytes C3 A9; A9 & C0 equals 80, so only C3 is counted, giving one
    // character.
    for (char ch : *body->message) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    if (chars > 10'000) {
      co_return app::into_response(ApiError::validation_failed("message must be 10,000 characters or fewer"));
    }
  }
  auto outcome = co_await services::recovery::manual_recover(state, path->id, std::move(body->message));
  if (!outcome) co_return app::into_response(outcome.error());
  // Read after the recovery, so the reply shows the session's state once the recovery is done.
  auto session = co_await state.db.run([&](db::Conn& c) { return db::sessions::get_by_id(c, path->id); });
  if (!session) co_return app::into_response(session.error());
  // Written by hand because the reply nests a SessionResponse next to a flag: {"session": {...},
  // "execution_recovered": bool}.
  support::JsonWriter w;
  w.begin_object();
  w.key("session");
  write_json(w, session_to_response(std::move(*session)));
  w.key("execution_recovered");
  w.boolean(outcome->execution_recovered);
  w.end_object();
  co_return app::Response::json(200, std::move(w).take());
}

// Pairs each /api/sessions route with its handler; the API-wide router merges this one.
app::Router router() {
  app::Router r;
  r.get("/api/sessions", list_sessions);
  r.get("/api/sessions/{id}", get_session);
  r.get("/api/sessions/{id}/events", list_session_events);
  r.get("/api/sessions/{id}/worktree", get_worktree);
  r.del("/api/sessions/{id}/worktree", delete_worktree);
  r.get("/api/sessions/{id}/worktree/diff", get_worktree_diff);
  r.post("/api/sessions/{id}/message", post_message);
  r.post("/api/sessions/{id}/cancel", cancel_session);
  r.post("/api/sessions/{id}/stop", stop_session);
  r.post("/api/sessions/{id}/complete", complete_session);
  r.post("/api/sessions/{id}/recover", recover_session);
  return r;
}

}  // namespace scheduler::api::sessions
