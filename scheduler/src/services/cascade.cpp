#include "services/cascade.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/sessions.hpp"
#include "db/sessions_control.hpp"
#include "db/status.hpp"
#include "services/notification.hpp"
#include "support/log.hpp"

namespace scheduler::services::cascade {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "scheduler::services::cascade";
// How often one session's end is tried while it keeps moving under the cascade.
constexpr int kEndAttempts = 3;

}  // namespace

std::string_view target_status(std::string_view status, bool cancel_idle) {
  return !cancel_idle && status == "input-required" ? "completed" : "canceled";
}

Outcome terminate_subtree_on(db::Conn& c, const app::EventSender& events, const queue::TaskQueue& queue,
                             std::string_view root_session_id, bool include_root, bool cancel_idle) {
  Outcome out;
  auto read = [&] { return db::sessions::list_subtree(c, root_session_id); };
  // Inside a caller's transaction a failed read must not doom the caller's work.
  auto subtree = c.in_transaction() ? db::in_savepoint(c, read) : read();
  if (!subtree) {
    out.error = std::move(subtree).error();
    return out;
  }
  if (subtree->empty()) {
    log::warn(kTarget, "terminate_subtree: root session not found in DB", {{"root_session_id", root_session_id}});
    return out;
  }
  // The whole tree belongs to one execution; its first row is the root's.
  const std::string execution_id = subtree->front().execution_id;
  // Ends the live sessions `pick` chooses and counts them into `out`; how
  // many this pass ended. Stops at the first error, which `out` keeps.
  auto end_pass = [&](const std::vector<db::Session>& rows, auto&& pick) {
    std::uint64_t ended = 0;
    for (const db::Session& session : rows) {
      if (!include_root && session.id == root_session_id) continue;
      if (db::is_terminal_status(session.status) || !pick(session)) continue;
      // A session that moved on since the read (a turn ended, a worker
      // claimed it) is read again and ended from where it stands now:
      // skipping it would leave it open under an ended parent for good.
      std::string status = session.status;
      // Settled: ended here, ended by another actor, or given up on aloud.
      bool settled = false;
      for (int attempt = 0; attempt < kEndAttempts; ++attempt) {
        const std::string_view to = target_status(status, cancel_idle);
        auto changed = notification::change_session_status(c, events, kTarget, execution_id, session.id, status, to);
        if (!changed) {
          out.error = std::move(changed).error();
          break;
        }
        if (*changed) {
          ++ended;
          settled = true;
          break;
        }
        auto reread = [&] { return db::sessions::get_by_id(c, session.id); };
        auto now = c.in_transaction() ? db::in_savepoint(c, reread) : reread();
        if (!now) {
          log::warn(kTarget, "terminate_subtree: session could not be read again, left live",
                    {{"session_id", session.id}, {"execution_id", execution_id}, {"error", now.error().display()}});
          settled = true;
          break;
        }
        status = std::move(now->status);
        if (db::is_terminal_status(status)) {
          settled = true;
          break;
        }
      }
      if (out.error) break;
      if (!settled) {
        log::warn(kTarget, "terminate_subtree: session kept changing under the cascade, left live",
                  {{"session_id", session.id}, {"execution_id", execution_id}, {"status", status}});
      }
    }
    out.terminated += ended;
    return ended;
  };
  std::uint64_t ended = end_pass(*subtree, [](const db::Session&) { return true; });
  // A delegation that committed its child just before its parent was ended
  // (it held the parent's row until then) is invisible to the first read.
  // Later delegations see the parent ended and refuse, so reading again until
  // no live session sits under an ended one leaves nothing running.
  while (ended > 0 && !out.error) {
    auto again = c.in_transaction() ? db::in_savepoint(c, read) : read();
    if (!again) {
      out.error = std::move(again).error();
      break;
    }
    std::unordered_map<std::string_view, std::string_view> status_of;
    for (const db::Session& s : *again) status_of.emplace(s.id, s.status);
    ended = end_pass(*again, [&](const db::Session& s) {
      if (!s.parent_session_id) return false;
      auto parent = status_of.find(*s.parent_session_id);
      return parent != status_of.end() && db::is_terminal_status(parent->second);
    });
  }
  if (out.terminated > 0) {
    // One wake for the whole call, after the changes are visible: a worker that
    // wakes reads the final statuses.
    c.after_commit([queue] { queue::wake_waiters(queue); });
  }
  return out;
}

SessionEnd end_session_and_subtree(db::Conn& c, const app::EventSender& events, const queue::TaskQueue& queue,
                                   const db::Session& session, bool cancel_idle) {
  SessionEnd end;
  const std::string_view to = target_status(session.status, cancel_idle);
  auto changed = notification::change_session_status(c, events, kTarget, session.execution_id, session.id,
                                                     session.status, to);
  if (!changed) {
    end.outcome.error = std::move(changed).error();
    return end;
  }
  if (!*changed) {
    auto now = db::sessions::get_by_id(c, session.id);
    if (!now) {
      end.outcome.error = std::move(now).error();
    } else {
      end.moved_to = std::move(now->status);
    }
    return end;
  }
  end.outcome = terminate_subtree_on(c, events, queue, session.id, false, cancel_idle);
  ++end.outcome.terminated;
  if (end.outcome.terminated == 1) c.after_commit([queue] { queue::wake_waiters(queue); });
  return end;
}

asio::awaitable<Result<std::uint64_t>> terminate_subtree(const db::DbPool& db, const app::EventSender& events,
                                                         const queue::TaskQueue& queue, std::string root_session_id,
                                                         bool include_root, bool cancel_idle) {
  auto out = co_await db.run([&](db::Conn& c) -> Result<Outcome> {
    return terminate_subtree_on(c, events, queue, root_session_id, include_root, cancel_idle);
  });
  if (!out) co_return fail(std::move(out).error());
  if (out->error) co_return fail(std::move(*out->error));
  co_return out->terminated;
}

}  // namespace scheduler::services::cascade
