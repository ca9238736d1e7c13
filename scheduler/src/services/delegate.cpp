/*
 * Carries out a delegation in three hops. First, a read on a pooled connection resolves the agent
 * by name, confirms it is in the execution's pool, loads the caller's session and, when a cwd is
 * requested, walks up to the root lead's cwd. Second, blocking file-system work canonicalizes both
 * paths and checks containment. Third, one transaction locks the parent, rechecks that the caller
 * is still open, inserts the child under a savepoint-guarded slug retry, records the hand-over and
 * first-message events, and enqueues the task. `Found` from the first hop and the canonical cwd
 * from the second are the only state carried forward; refusals from `refuse` and failures from
 * `failure` travel apart through every hop.
 */
#include "services/delegate.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/a2a.hpp"
#include "db/delegation.hpp"
#include "db/events.hpp"
#include "db/execution_agents.hpp"
#include "db/project_mcp_servers.hpp"
#include "db/sessions.hpp"
#include "services/briefing.hpp"
#include "services/execution.hpp"
#include "services/messaging.hpp"
#include "services/names.hpp"
#include "services/notification.hpp"
#include "services/prompt.hpp"
#include "slugs/slugs.hpp"
#include "support/blocking.hpp"
#include "support/uuid.hpp"

namespace scheduler::services::delegate {

namespace asio = boost::asio;

namespace {

// Slug draws per child before the transaction gives up with a collision failure.
constexpr int kSlugAttempts = 3;
// Refusal text used when `caller_open` reports false inside the storing transaction.
constexpr std::string_view kCallerEnded = "Cannot delegate: the calling session or its execution has ended.";
// How far up the parent chain the root lead is looked for.
constexpr int kMaxRootSteps = 100;

// What the checks before the working directory found.
struct Found {
  // The resolved agent, already known to be enabled and listed in the caller's execution pool.
  db::Agent agent;
  // The caller's session row as read before the transaction; its `cwd` is the child's default
  // directory.
  db::Session caller;
  // The root lead's cwd, looked up only when the request names a cwd.
  std::optional<std::string> root_cwd;
};

// Checks run in a fixed order and stop at the first problem. An unknown agent name is a refusal,
// while any other lookup error is a failure. Pool membership is tested by agent id, not by name.
// Only a request with a cwd pays for the walk up the parent chain.
ToolResult<Found> check_request(db::Conn& c, const Caller& caller, const Request& request) {
  auto agent = db::delegation::agent_by_name(c, request.agent);
  if (!agent) {
    if (agent.error().kind() == ApiError::Kind::NotFound) return refuse("agent not found: " + request.agent);
    return failure(agent.error());
  }
  if (!agent->enabled) return refuse("agent is disabled: " + request.agent);

  // The pool is listed fresh for the caller's execution, so an agent removed from it is refused
  // here even though it still exists and is enabled.
  auto pool = db::execution_agents::list_agent_ids(c, caller.execution_id);
  if (!pool) return failure(pool.error());
  if (std::find(pool->begin(), pool->end(), agent->id) == pool->end()) {
    return refuse(fmt::format(
        "agent '{}' is not available in this execution. Available agents can be listed via the execution's agent "
        "pool.",
        request.agent));
  }

  auto session = db::sessions::get_by_id(c, caller.session_id);
  if (!session) return failure(session.error());

  // Without a requested cwd, `root_cwd` stays empty and `delegate` falls back to the caller's own
  // cwd without any containment check.
  Found found{std::move(*agent), std::move(*session), std::nullopt};
  if (!request.cwd) return found;
  // Empty or relative paths are refused before any database walk or file-system call.
  if (request.cwd->empty() || request.cwd->front() != '/') {
    return refuse("cwd must be an absolute path: " + *request.cwd);
  }
  // The root lead's directory bounds every explicit cwd in the tree.
  const db::Session* reached = &found.caller;
  // Owns the most recent ancestor row, because `reached` must point at storage that outlives each
  // loop iteration.
  db::Session ancestor;
  // Stops at the first session without a parent; for a caller at depth 2 that is two lookups. A
  // chain longer than `kMaxRootSteps` stops at that many steps up.
  for (int step = 0; step < kMaxRootSteps && reached->parent_session_id; ++step) {
    auto parent = db::sessions::get_by_id(c, *reached->parent_session_id);
    if (!parent) return failure(parent.error());
    ancestor = std::move(*parent);
    reached = &ancestor;
  }
  // The reached session's cwd becomes the bound, so a root without one makes containment
  // unverifiable and the request is refused.
  if (!reached->cwd) return refuse("cannot verify cwd containment: lead session has no cwd");
  found.root_cwd = *reached->cwd;
  return found;
}

// The canonical form of the requested cwd, once it is known to lie inside
// the root lead's tree. Blocking: resolves paths on the file system.
ToolResult<std::string> contain(std::string_view root_cwd, std::string_view requested) {
  std::error_code ec;
  // A lead cwd that cannot be canonicalized is a server-side failure, whereas a requested path
  // that cannot be resolved (next step) is the caller's refusal.
  const std::filesystem::path root = std::filesystem::canonical(std::filesystem::path(root_cwd), ec);
  if (ec) return failure("canonicalize lead cwd failed: " + ec.message());
  const std::filesystem::path child = std::filesystem::canonical(std::filesystem::path(requested), ec);
  if (ec) return refuse("cwd path does not exist: " + std::string(requested));
  // Both sides are canonical, so `..` and symbolic links are already resolved. For example, root
  // `/srv/p` and requested `/srv/p/../q` become `/srv/q`, which is refused.
  if (!is_within(root.native(), child.native())) {
    return refuse("child cwd must be within lead session's directory tree");
  }
  // The canonical path is what gets stored, so the child keeps the exact directory that was
  // judged.
  return child.native();
}

// What a committed delegation hands back: the new child's session id.
struct Stored {
  std::string child_id;
};

// An event insert whose failure the delegation words itself.
std::unexpected<ToolError> event_failure(const db::DbError& error, std::string_view insert_text,
                                         std::string_view id_text) {
  // A Decode-kind error means the id could not be read back after the insert, so it is worded with
  // `id_text`; every other kind gets `insert_text`.
  const std::string_view what = error.kind == db::DbError::Kind::Decode ? id_text : insert_text;
  return failure(fmt::format("{}: {}", what, error.message));
}

// The child, its events and its task, in one transaction on `c`.
ToolResult<Stored> store_child(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                               const Caller& caller, const Request& request, const Found& found,
                               const std::optional<std::string>& child_cwd) {
  // Every return below, until the commit, leaves without committing, so the child, events and task
  // are kept together or not at all.
  auto tx = db::Transaction::begin(c);
  if (!tx) return failure("begin transaction failed: " + tx.error().message);
  // Taken before the open check and the insert, so concurrent delegations under the same parent do
  // these steps one at a time and the live-children count cannot be raced.
  if (auto locked = db::delegation::lock_parent(c, caller.session_id); !locked) return failure(locked.error());
  // The caller was authenticated before this transaction: an execution or
  // session end committed since must not leave a child running behind it.
  auto open = db::delegation::caller_open(c, caller.execution_id, caller.session_id);
  if (!open) return failure(open.error());
  if (!*open) return refuse(std::string(kCallerEnded));

  // Drawn once, outside the loop; only the slug changes between attempts.
  const std::string child_id = support::new_uuid_v4();
  std::string slug;
  for (int attempt = 1;; ++attempt) {
    // Re-read on every attempt, so a slug taken by a concurrent sibling in the meantime is
    // excluded from the next draw.
    auto siblings = db::sessions::sibling_slugs(c, caller.session_id);
    if (!siblings) return failure(siblings.error());
    slug = slugs::generate(*siblings);
    // A slug clash fails the statement; the savepoint keeps the transaction usable.
    auto savepoint = db::Savepoint::begin(c);
    if (!savepoint) return failure(ApiError::database("create session failed: " + savepoint.error().message));
    auto inserted = db::delegation::insert_child(c, {.id = child_id,
                                                     .execution_id = caller.execution_id,
                                                     .parent_session_id = caller.session_id,
                                                     .agent_id = found.agent.id,
                                                     .cwd = child_cwd,
                                                     .slug = slug,
                                                     .max_width = caller.max_width});
    if (!inserted) return failure(inserted.error());
    // The insert counts live children itself. With `max_width` 5 and five live children, the
    // refusal names 5 and no retry is made.
    if (*inserted == db::delegation::ChildInsert::NoRoom) {
      return refuse(fmt::format(
          "Cannot delegate: maximum active children ({}) reached. Release idle children or wait for completions.",
          caller.max_width));
    }
    // Only a real insert keeps the savepoint's work; releasing it merges the row into the outer
    // transaction.
    if (*inserted == db::delegation::ChildInsert::Inserted) {
      if (auto released = savepoint->release(); !released) {
        return failure(ApiError::database("create session failed: " + released.error().message));
      }
      break;
    }
    (void)savepoint->rollback();
    if (attempt == kSlugAttempts) return failure("create child session failed: slug collision after 3 retries");
  }

  // The child's name is this name plus `/` and its slug, e.g. caller `lead` with slug `x` gives
  // `lead/x`.
  auto caller_name = messaging::hierarchical_name(c, caller.session_id);
  if (!caller_name) return failure(caller_name.error());
  const prompt::AgentIdentity identity{.slug = slug,
                                       .hierarchical_name = fmt::format("{}/{}", *caller_name, slug),
                                       .agent_name = found.agent.name,
                                       .parent = *caller_name,
                                       .role = session_role(true, caller.depth + 1, caller.max_depth)};
  const std::string system_prompt =
      prompt::build_system_prompt(identity, briefing::read_all(c), found.agent.system_prompt.value_or(""));

  // MCP servers are loaded only for executions tied to a project; otherwise the payload carries
  // none.
  std::vector<db::ProjectMcpServer> servers;
  if (caller.project_id) {
    auto listed = db::project_mcp_servers::list_for_project(c, *caller.project_id);
    if (!listed) return failure(listed.error());
    servers = std::move(*listed);
  }

  // The hand-over record on the caller's session names the agent, the new child's id and the
  // prompt.
  const nlohmann::json hand_over = common::a2a::build_message(
      common::a2a::kRoleAgent, {common::a2a::build_data_part({{"agent", request.agent},
                                                              {"child_session_id", child_id},
                                                              {"prompt", request.prompt},
                                                              {"type", "delegate"}})});
  // The child's first visible message carries a sender part naming the caller, unlike the task
  // message below, which holds only the text.
  const nlohmann::json first_message = common::a2a::build_message(
      common::a2a::kRoleUser,
      {messaging::sender_data_part({*caller_name, std::string(caller.session_id)}), {{"text", request.prompt}}});
  const nlohmann::json task_message =
      common::a2a::build_message(common::a2a::kRoleUser, {{{"text", request.prompt}}});
  // `MissingSandboxConfig::Null` makes the driver config JSON null when the agent stores no
  // sandbox config.
  const nlohmann::json payload = execution::build_task_payload(
      {.agent = found.agent,
       .system_prompt = system_prompt,
       .message = task_message,
       .cwd = child_cwd ? std::optional<std::string_view>(*child_cwd) : std::nullopt,
       .project_id = caller.project_id,
       .mcp_servers = servers,
       .missing_sandbox_config = execution::MissingSandboxConfig::Null});

  // Announced, and the child's worker woken, only once all of it is visible.
  auto hand_over_id = notification::record_event(c, events, caller.execution_id, [&] {
    // Recorded on the caller's session as a "platform" event.
    return db::delegation::insert_event(c, caller.execution_id, caller.session_id, "platform",
                                        notification::compact(hand_over));
  });
  if (!hand_over_id) return event_failure(hand_over_id.error(), "insert delegate event failed", "get event id failed");
  auto message_id = notification::record_event(c, events, caller.execution_id, [&] {
    // Recorded on the child's session as its first "message" event.
    return db::delegation::insert_event(c, caller.execution_id, child_id, "message",
                                        notification::compact(first_message));
  });
  if (!message_id) return event_failure(message_id.error(), "insert child prompt failed", "get prompt id failed");
  // Enqueued inside the same transaction, so the task becomes visible together with the child.
  if (auto queued = queue::enqueue(queue, c, caller.execution_id, child_id, payload); !queued) {
    return failure(queued.error().message());
  }
  // Only here do the child, both events and the task become visible, all at once.
  if (auto committed = tx->commit(); !committed) {
    return failure("commit transaction failed: " + committed.error().message);
  }
  return Stored{child_id};
}

}  // namespace

// Plain prefix matching plus a component-boundary check. Root `/a/b` with `/a/bc` fails at the
// `c`, `/a/b/c` passes at the `/`, `/a/b` itself passes by equal length, and root `/` passes any
// absolute path.
bool is_within(std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  // The filesystem root ends in "/" itself; every other canonical path does not.
  return root.ends_with('/') || path[root.size()] == '/';
}

// g++ 12 takes the frame allocator's aligned_alloc path and the frame's sized
// operator delete for a mismatched pair once a coroutine frame grows past the
// allocator's recycling size; asio pairs them correctly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ToolResult<std::string>> delegate(const db::DbPool& db, const queue::TaskQueue& queue,
                                                  const app::EventSender& events, const Caller& caller,
                                                  Request request) {
  // First hop: read-only checks on a pooled connection.
  auto found = co_await db.run(
      [&](db::Conn& c) -> Result<ToolResult<Found>> { return check_request(c, caller, request); });
  // The outer error is a storage or pool problem and becomes a failure; the inner refusal or
  // failure from `check_request` is passed on unchanged.
  if (!found) co_return failure(found.error());
  if (!*found) co_return std::unexpected(std::move(found->error()));

  // The default is the caller's own cwd, used without any containment check.
  std::optional<std::string> child_cwd = found->value().caller.cwd;
  if (request.cwd) {
    // Canonicalization touches the file system, so it runs off the event loop; the root cwd is
    // always set here because `request.cwd` is.
    auto contained =
        co_await support::run_blocking([&] { return contain(*found->value().root_cwd, *request.cwd); });
    if (!contained) co_return std::unexpected(std::move(contained).error());
    child_cwd = std::move(*contained);
  }

  // Second hop: the agent and pool checks are not repeated inside the transaction; only the
  // caller's open status is rechecked there.
  auto stored = co_await db.run([&](db::Conn& c) -> Result<ToolResult<Stored>> {
    return store_child(c, queue, events, caller, request, found->value(), child_cwd);
  });
  if (!stored) co_return failure(stored.error());
  if (!*stored) co_return std::unexpected(std::move(stored->error()));
  // On success the result is the new child's session id.
  co_return std::move(stored->value().child_id);
}
#pragma GCC diagnostic pop

}  // namespace scheduler::services::delegate
