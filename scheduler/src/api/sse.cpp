#include "api/sse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/executions.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "db/status.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace scheduler::api::sse {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "scheduler::api::sse";

// Queued output is written once it reaches this size (or when the stream
// goes back to waiting), so a long replay is not held in memory whole.
constexpr std::size_t kFlushBytes = 64 * 1024;
// A buffer grown past this by one large event is released after writing.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;
// Events read per query of a replay.
constexpr std::size_t kReplayPage = 500;
// Notices handled per wake-up before the stream yields to other work.
constexpr std::size_t kDrainLimit = app::EventSender::default_capacity;

struct StreamPath {
  std::string id;
  static const app::decode::RecordDesc& record();
};

const app::decode::RecordDesc& StreamPath::record() {
  static constexpr app::decode::FieldDesc fields[] = {app::decode::field<&StreamPath::id>("id")};
  static constexpr app::decode::RecordDesc desc{"StreamPath", fields};
  return desc;
}

// Up to `limit` of the execution's events with an id above `after_id` (and
// below `before_id` when given), ascending. The bounds are cast because a
// client's resume position can lie past PostgreSQL's 32-bit id column.
Result<std::vector<db::Event>> list_page(db::Conn& c, std::string_view execution_id, std::int64_t after_id,
                                         std::optional<std::int64_t> before_id, std::size_t limit) {
  auto rows = [&] {
    if (!before_id) {
      const std::string& sql = db::decode::per_backend(c.backend(), [](db::DbBackend b) {
        return fmt::format(
            "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events "
            "WHERE execution_id = ? AND id > CAST(? AS BIGINT) ORDER BY id ASC LIMIT ?",
            db::pool::ts_expr(b, db::TimestampColumn::CreatedAt));
      });
      return c.fetch_all(sql, {execution_id, after_id, limit});
    }
    const std::string& sql = db::decode::per_backend(c.backend(), [](db::DbBackend b) {
      return fmt::format(
          "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events "
          "WHERE execution_id = ? AND id > CAST(? AS BIGINT) AND id < CAST(? AS BIGINT) ORDER BY id ASC LIMIT ?",
          db::pool::ts_expr(b, db::TimestampColumn::CreatedAt));
    });
    return c.fetch_all(sql, {execution_id, after_id, *before_id, limit});
  }();
  if (!rows) return fail(ApiError::database("list events since failed: " + rows.error().message));
  return db::decode::all(*rows, db::events::event_from_row);
}

// Whether the execution's own events up to `up_to_id` hold its end.
Result<bool> ended_by(db::Conn& c, std::string_view execution_id, std::int64_t up_to_id) {
  const std::string& sql = db::decode::per_backend(c.backend(), [](db::DbBackend b) {
    return fmt::format(
        "SELECT id, execution_id, session_id, event_type, payload, msg_seq, {} as created_at FROM events "
        "WHERE execution_id = ? AND session_id IS NULL AND event_type = 'state_change' AND id <= CAST(? AS BIGINT)",
        db::pool::ts_expr(b, db::TimestampColumn::CreatedAt));
  });
  auto rows = c.fetch_all(sql, {execution_id, up_to_id});
  if (!rows) return fail(ApiError::database("list events since failed: " + rows.error().message));
  auto events = db::decode::all(*rows, db::events::event_from_row);
  if (!events) return fail(std::move(events).error());
  return batch_ends_execution(*events);
}

// The largest id in the events table (0 when empty).
Result<std::int64_t> largest_event_id(db::Conn& c) {
  auto row = c.fetch_one("SELECT COALESCE(MAX(id), 0) AS id FROM events", {});
  if (!row) return fail(ApiError::database("list events since failed: " + row.error().message));
  auto id = row->i64("id");
  if (!id) return fail(ApiError::database("list events since failed: " + id.error().message));
  return *id;
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// One open stream. Runs on the connection's executor (a strand) only: its
// watchers share its members without locks.
//
// Results of co_await are stored before they are tested: g++ 12 miscompiles
// asio coroutines that await inside an if or while condition (the frame's
// copy of `this` is overwritten).
class EventStream {
 public:
  EventStream(db::DbPool db, std::shared_ptr<app::Signal> shutdown, std::string execution_id,
              app::EventReceiver receiver, std::int64_t last_id, bool end_seen, StreamOptions options)
      : db_(std::move(db)),
        shutdown_(std::move(shutdown)),
        execution_id_(std::move(execution_id)),
        receiver_(std::move(receiver)),
        last_id_(last_id),
        end_seen_(end_seen),
        options_(options) {}

  asio::awaitable<void> run(app::StreamWriter& writer) {
    writer_ = &writer;
    last_write_ = Clock::now();
    const bool went_live = co_await backfill();
    if (went_live) co_await live();
    co_await flush();
  }

 private:
  // Replays what the client has not seen; true when the stream goes live.
  asio::awaitable<bool> backfill() {
    const Replay replay = co_await replay_since("SSE backfill failed: ");
    if (replay.outcome != Replay::Outcome::Live) co_return false;
    const bool flushed = co_await flush();
    if (!flushed) co_return false;
    // A client that resumed past the execution's end has had the end: what
    // was stored after it (output of a turn the end cut short) is all it
    // lacked, and no notice will come to end the stream later.
    if (end_seen_) co_return false;
    if (replay.empty && !gap_) {
      // Nothing new to replay: a client resuming an execution that is over
      // would otherwise wait for notices that never come. A failed read only
      // leaves the stream open. (A read that stopped below a write under way
      // waits for that write's notice instead.)
      auto execution =
          co_await db_.run([this](db::Conn& c) { return db::executions::get_by_id(c, execution_id_); });
      if (execution && db::is_terminal_status(execution->status)) co_return false;
    }
    co_return true;
  }

  // Every wake-up of a live stream (a notice, the keep-alive deadline, the
  // client leaving, the server stopping) rings the receiver's one doorbell:
  // a notice costs one wait, and the watchers of the rarer wake-ups are
  // started once rather than at every wait.
  asio::awaitable<void> live() {
    auto ex = co_await asio::this_coro::executor;
    bell_ = &receiver_.doorbell(ex);
    asio::steady_timer timer(ex);
    watch(ex, 0, keep_alive(timer));
    watch(ex, 1, until_stopped(writer_->closed()));
    watch(ex, 2, until_stopped(shutdown_->wait()));
    co_await relay_notices();
    for (auto& watcher : watchers_) watcher.cancel.emit(asio::cancellation_type::terminal);
    // The watchers use this object: it stays until each has finished.
    for (;;) {
      const bool all_done = std::all_of(watchers_.begin(), watchers_.end(), [](const Watcher& w) { return w.done; });
      if (all_done) break;
      co_await bell_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> relay_notices() {
    for (;;) {
      const bool flushed = co_await flush();
      if (!flushed) co_return;
      if (Clock::now() - last_write_ >= options_.keep_alive) {
        const bool kept_alive = co_await write(":\n\n");
        if (!kept_alive) co_return;
      }
      if (stopped_) co_return;
      std::optional<app::Received> next = receiver_.try_recv();
      if (!next) {
        // Whatever comes after the look above rings the bell; a stale ring
        // only costs one more look.
        co_await bell_->async_receive(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      for (std::size_t handled = 0; next;) {
        const bool go_on = co_await handle(std::move(*next));
        if (!go_on) co_return;
        next = ++handled < kDrainLimit ? receiver_.try_recv() : std::nullopt;
      }
      const bool caught_up = co_await catch_up();
      if (!caught_up) co_return;
    }
  }

  // Runs one watcher on the stream's executor; live() cancels it through
  // `watchers_[slot]` and waits for it.
  void watch(const asio::any_io_executor& ex, std::size_t slot, asio::awaitable<void> work) {
    asio::co_spawn(ex, std::move(work),
                   asio::bind_cancellation_slot(watchers_[slot].cancel.slot(), [this, slot](std::exception_ptr) {
                     watchers_[slot].done = true;
                     app::ring(*bell_);
                   }));
  }

  // Rings when the keep-alive is due; relay_notices() writes it.
  asio::awaitable<void> keep_alive(asio::steady_timer& timer) {
    Clock::time_point deadline = last_write_ + options_.keep_alive;
    for (;;) {
      timer.expires_at(deadline);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const Clock::time_point now = Clock::now();
      if (now - last_write_ >= options_.keep_alive) {
        app::ring(*bell_);
        deadline = now + options_.keep_alive;
      } else {
        deadline = last_write_ + options_.keep_alive;
      }
    }
  }

  // The client left, or the server is stopping: the stream ends.
  asio::awaitable<void> until_stopped(asio::awaitable<void> signal) {
    co_await std::move(signal);
    stopped_ = true;
    app::ring(*bell_);
  }

  // One broadcast message; false when the stream ends. Stored-event notices
  // only mark a read as due, so a pile of them costs one read (catch_up).
  asio::awaitable<bool> handle(app::Received received) {
    if (std::holds_alternative<app::Closed>(received)) {
      co_await catch_up();
      co_return false;
    }
    if (const auto* lag = std::get_if<app::Lagged>(&received)) {
      log::warn(kTarget, "SSE receiver lagged, backfilling from DB", {{"lagged", lag->missed}});
      read_due_ = true;
      read_after_lag_ = true;
      look_up_ids_ = true;
      co_return true;
    }
    const auto& notice = std::get<app::EventNotice>(received);
    if (notice.execution_id != execution_id_) co_return true;
    if (!notice.ephemeral) {
      if (!notice.from_write) look_up_ids_ = true;
      // A notice in order finds every earlier event of the execution already
      // sent (or due in the read below), so its row is what a read would
      // bring. Anything else is read from the table, as is everything while
      // a read is due.
      if (!read_due_ && !gap_ && notice.in_order && notice.stored) co_return co_await relay(*notice.stored);
      read_due_ = true;
      co_return true;
    }
    // Stored events noticed before this output go out before it.
    const bool caught_up = co_await catch_up();
    if (!caught_up) co_return false;
    to_ephemeral_event(*notice.ephemeral, out_);
    if (out_.size() < kFlushBytes) co_return true;
    co_return co_await flush();
  }

  // Queues a stored event carried by its notice; false when the stream ends.
  asio::awaitable<bool> relay(const app::StoredEvent& event) {
    const db::Event& row = event.row();
    if (row.id <= last_id_) co_return true;  // sent already
    out_ += event.text([](const db::Event& r, std::string& out) { to_sse_event(r, out); });
    last_id_ = row.id;
    if (batch_ends_execution(std::span(&row, 1))) {
      // What was stored after the end goes out too, as with a read.
      read_due_ = true;
      co_await catch_up();
      co_return false;
    }
    if (out_.size() < kFlushBytes) co_return true;
    co_return co_await flush();
  }

  // Queues the events stored after last_id_ if a read is due; false when the
  // read fails, the client is gone, or the events end the execution.
  asio::awaitable<bool> catch_up() {
    if (!read_due_) co_return true;
    const bool after_lag = read_after_lag_;
    read_due_ = read_after_lag_ = false;
    const Replay replay = co_await replay_since(after_lag ? "SSE backfill after lag failed: " : "SSE query failed: ");
    co_return replay.outcome == Replay::Outcome::Live;
  }

  struct Replay {
    enum class Outcome { Live, Ended, Stopped } outcome = Outcome::Live;
    bool empty = true;  // nothing was stored after last_id_
  };

  // Sends every event stored after last_id_, a page at a time: each page is
  // written before the next is read, so a long history is never held whole
  // and the database (SQLite's only connection) is free between pages. The
  // execution has ended when any of the events says so; the events after
  // that one still go out, as they are stored.
  asio::awaitable<Replay> replay_since(std::string_view failure) {
    Replay replay;
    bool ends = false;
    for (;;) {
      bool held = false;
      auto page = co_await db_.run([&](db::Conn& c) -> Result<std::vector<db::Event>> {
        // With PostgreSQL, ids are not handed out in commit order: while one
        // write waits to commit a smaller id, another may commit a larger
        // one, and a read that took the larger would never see the smaller.
        // So a read goes no further than the ids handed out before it
        // starts, and stops below any write still under way (the limit is
        // taken before the query's snapshot). With SQLite, a read never
        // overlaps a write, and commits follow ids.
        const bool postgres = c.backend() == db::DbBackend::Postgres;
        if (postgres && look_up_ids_) {
          // Events stored without the broadcast knowing their ids (before
          // this stream, or announced by a plain notice) count as handed out
          // once the table shows them.
          auto largest = largest_event_id(c);
          if (!largest) return fail(std::move(largest).error());
          ids_in_table_ = std::max(ids_in_table_, *largest);
          look_up_ids_ = false;
        }
        const app::Horizon horizon = receiver_.horizon(execution_id_);
        held = horizon.under_way.has_value();
        std::optional<std::int64_t> before = horizon.under_way;
        if (!before && postgres) before = std::max(horizon.given, ids_in_table_) + 1;
        if (options_.before_read) options_.before_read();
        return list_page(c, execution_id_, last_id_, before, kReplayPage);
      });
      if (!page) {
        log::error(kTarget, std::string(failure) + page.error().display());
        replay.outcome = Replay::Outcome::Stopped;
        co_return replay;
      }
      const bool last_page = page->size() < kReplayPage;
      // Until a read finds no write under way, what lies beyond it is read
      // rather than relayed (its own notice comes when the write ends). A
      // read limited only by the ids handed out leaves no such gap: every
      // event beyond it has its notice still to come.
      if (last_page) gap_ = held;
      replay.empty = replay.empty && page->empty();
      ends = ends || batch_ends_execution(*page);
      const bool sent = co_await send_events(std::move(*page));
      if (!sent) {
        replay.outcome = Replay::Outcome::Stopped;
        co_return replay;
      }
      if (last_page) break;
      // The page is written before the next read.
      const bool flushed = co_await flush();
      if (!flushed) {
        replay.outcome = Replay::Outcome::Stopped;
        co_return replay;
      }
    }
    if (ends) replay.outcome = Replay::Outcome::Ended;
    co_return replay;
  }

  // Queues the events in order; false once the client is gone.
  asio::awaitable<bool> send_events(std::vector<db::Event> events) {
    for (auto& event : events) {
      const std::int64_t id = event.id;
      to_sse_event(std::move(event), out_);
      last_id_ = id;
      if (out_.size() < kFlushBytes) continue;
      const bool flushed = co_await flush();
      if (!flushed) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> flush() {
    if (out_.empty()) co_return true;
    const bool ok = co_await write(out_);
    if (out_.capacity() > kKeptBufferBytes) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    co_return ok;
  }

  asio::awaitable<bool> write(std::string_view chunk) {
    const bool ok = co_await writer_->write(chunk);
    last_write_ = Clock::now();
    co_return ok;
  }

  db::DbPool db_;
  std::shared_ptr<app::Signal> shutdown_;
  std::string execution_id_;
  app::EventReceiver receiver_;
  std::int64_t last_id_;  // the last stored event queued for the client
  bool end_seen_;         // the client's last event lies at or past the execution's end
  StreamOptions options_;
  app::StreamWriter* writer_ = nullptr;
  Clock::time_point last_write_{};
  std::string out_;  // queued output, written by flush()
  // Set while live: the receiver's doorbell, which every wake-up rings.
  app::Doorbell* bell_ = nullptr;
  bool stopped_ = false;  // the client left or the server is stopping
  struct Watcher {
    asio::cancellation_signal cancel;
    bool done = false;
  };
  std::array<Watcher, 3> watchers_;  // keep-alive, client gone, server stopping
  // PostgreSQL: the largest event id the table showed, and whether an event
  // the broadcast did not track (see app::EventReceiver::horizon) may have
  // been stored since it was looked up.
  std::int64_t ids_in_table_ = 0;
  bool look_up_ids_ = true;
  bool read_due_ = false;        // a stored-event notice (or a lag) awaits its read
  bool gap_ = false;             // the last read stopped below a write under way
  bool read_after_lag_ = false;  // ... and that read is a catch-up after a lag
};

}  // namespace

void to_sse_event(db::Event event, std::string& out) {
  const std::int64_t id = event.id;
  support::JsonWriter w;
  write_json(w, event_to_response(std::move(event)));
  out += "id: ";
  append_integer(out, id);
  out += "\ndata: ";
  out += w.str();
  out += "\n\n";
}

void to_ephemeral_event(const app::EphemeralEvent& event, std::string& out) {
  support::JsonWriter w;
  w.begin_object();
  w.key("msg_seq");
  w.integer(event.msg_seq);
  w.key("payload");
  w.value(event.payload);
  w.key("session_id");
  w.string(event.session_id);
  w.end_object();
  out += "event: ephemeral\ndata: ";
  out += w.str();
  out += "\n\n";
}

bool batch_ends_execution(std::span<const db::Event> events) {
  for (const auto& event : events) {
    if (event.session_id || event.event_type != "state_change") continue;
    const auto payload = nlohmann::json::parse(event.payload, nullptr, false);
    if (!payload.is_object()) continue;
    const auto to = payload.find("to");
    if (to != payload.end() && to->is_string() && db::is_terminal_status(to->get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

std::int64_t parse_last_event_id(std::optional<std::string_view> value) {
  std::int64_t id = 0;
  if (!value || app::decode::parse_i64_text(*value, id) != app::decode::TextError::None) return 0;
  return id;
}

asio::awaitable<app::Response> execution_event_stream(const app::AppState& state, app::Request& request,
                                                      StreamOptions options) {
  auto path = app::decode::decode_path<StreamPath>(request.params);
  if (!path) co_return path.error().to_response();
  const std::optional<std::string_view> last_event_id = request.headers.find("last-event-id");
  const std::int64_t last_id = parse_last_event_id(last_event_id);
  struct Opening {
    bool open = true;
    bool end_seen = false;
  };
  auto opened = co_await state.db.run([&](db::Conn& c) -> Result<Opening> {
    auto execution = db::executions::get_by_id(c, path->id);
    if (!execution) return fail(std::move(execution).error());
    if (!last_event_id || !db::is_terminal_status(execution->status)) return Opening{};
    // A client that resumes an execution that is over, with nothing stored
    // after what it has, has seen the end. An empty stream would only send
    // it back to reconnect (EventSource retries every few seconds, for
    // ever); 204 is the answer that makes it stop. A failed look opens the
    // stream, which then deals with the failure as it does with any other.
    auto next = list_page(c, path->id, last_id, std::nullopt, 1);
    if (!next || next->empty()) return Opening{!next, false};
    // Something was stored after what it has: whether its end is among what
    // it has decides whether the stream ends after the replay.
    auto seen = ended_by(c, path->id, last_id);
    return Opening{true, seen && *seen};
  });
  if (!opened) co_return app::into_response(opened.error());
  if (!opened->open) co_return app::Response::empty(204);

  // Subscribed before the replay reads the table: a notice sent meanwhile
  // waits in the receiver instead of being missed.
  auto stream = std::make_shared<EventStream>(state.db, state.shutdown, path->id, state.events.subscribe(path->id),
                                              last_id, opened->end_seen, options);
  app::Response response = app::Response::empty(200);
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  response.headers.add("x-accel-buffering", "no");
  // The response holds the stream for as long as its body is being produced.
  response.stream = [stream](app::StreamWriter& writer) { return stream->run(writer); };
  co_return response;
}

app::Router router(StreamOptions options) {
  app::Router r;
  r.get("/api/executions/{id}/events/stream", [options](const app::AppState& state, app::Request& request) {
    return execution_event_stream(state, request, options);
  });
  return r;
}

}  // namespace scheduler::api::sse
