/*
 * Builds the task payload a worker receives, which delegation also uses, and creates executions.
 * `create_execution` reads the root agent, project and limit config in one database hop, validates
 * the request, and then runs cwd canonicalization, limit resolution and any worktree creation on
 * git threads. `insert_execution` then stores the execution, root session, two events, agent pool
 * and queued task in one transaction. If that transaction fails after a worktree was made, the
 * worktree is removed again.
 */
#include "services/execution.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/decode/decode.hpp"
#include "app/decode/json_reader.hpp"
#include "common/a2a.hpp"
#include "common/storage_paths.hpp"
#include "db/agents.hpp"
#include "db/config.hpp"
#include "db/events.hpp"
#include "db/execution_agents.hpp"
#include "db/executions_write.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "db/sessions_write.hpp"
#include "queue/task_queue.hpp"
#include "services/briefing.hpp"
#include "services/prompt.hpp"
#include "services/worktree.hpp"
#include "slugs/slugs.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace scheduler::services::execution {

namespace asio = boost::asio;

namespace {

// Log target for config warnings and worktree cleanup.
constexpr std::string_view kLog = "scheduler::services::execution";

// Used only when neither the request nor the config table gives a valid limit.
constexpr std::int64_t kDefaultMaxDepth = 2;
constexpr std::int64_t kDefaultMaxWidth = 5;
// Root-slug draws before creation fails with a collision.
constexpr int kSlugAttempts = 3;

// A stored JSON text as a value, or nothing when it is not one document.
std::optional<nlohmann::json> parse_stored(std::string_view text) {
  // Any parse error gives nothing, so callers keep their own default.
  auto parsed = app::decode::parse_document(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Keyed by server name, so a later server with the same name replaces an earlier one. The server's
// `transport_type` overwrites any `type` already in its config.
nlohmann::json mcp_servers_object(std::span<const db::ProjectMcpServer> servers) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& server : servers) {
    // The registry only stores objects; anything else written behind its back
    // must not make "type" an array index or a member of a string.
    nlohmann::json config = server.config.is_object() ? server.config : nlohmann::json::object();
    config["type"] = server.transport_type;
    out[server.name] = std::move(config);
  }
  return out;
}

// Optional keys (`cwd`, `project_id`, `mcp_servers`, `resumeSessionId`) appear only when their
// inputs are set.
nlohmann::json build_task_payload(const TaskPayloadInput& input) {
  const db::Agent& agent = input.agent;

  nlohmann::json agent_config = nlohmann::json::object();
  // Stored agent config that is unparseable or not an object is replaced by an empty object. The
  // `system_prompt` written next always overrides any stored one.
  if (auto parsed = parse_stored(agent.config); parsed && parsed->is_object()) agent_config = std::move(*parsed);
  agent_config["system_prompt"] = input.system_prompt;

  // The default for a missing or unparseable sandbox config is null or `{}` as the input chooses.
  // A parsed value of any JSON type is taken as it is.
  nlohmann::json sandbox = input.missing_sandbox_config == MissingSandboxConfig::Null ? nlohmann::json(nullptr)
                                                                                      : nlohmann::json::object();
  if (agent.sandbox_config) {
    if (auto parsed = parse_stored(*agent.sandbox_config)) sandbox = std::move(*parsed);
  }

  nlohmann::json payload = nlohmann::json::object();
  payload["agent_config"] = std::move(agent_config);
  payload["agent_id"] = agent.id;
  if (input.cwd) payload["cwd"] = *input.cwd;
  payload["driver"] = {{"config", std::move(sandbox)}, {"platform", agent.agent_type}};
  payload["message"] = input.message;
  if (input.project_id) {
    payload["project_id"] = *input.project_id;
    // An empty server list omits the key entirely rather than sending an empty object.
    if (!input.mcp_servers.empty()) payload["mcp_servers"] = mcp_servers_object(input.mcp_servers);
  }
  if (input.resume_session_id) payload["resumeSessionId"] = *input.resume_session_id;
  return payload;
}

// ---- Creating an execution.

namespace {

std::string dump(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced instead of making `dump` throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the checks need from the database, read in one go; each part's error is
// reported at its own step.
struct Prefetched {
  // Each part keeps its own result, so an error is reported only at the step that needs that part.
  Result<db::Agent> root_agent;
  // Present exactly when the request named a project; likewise each config entry is present only
  // when the request left that limit out.
  std::optional<Result<db::Project>> project;
  std::optional<Result<db::ConfigEntry>> depth_entry;
  std::optional<Result<db::ConfigEntry>> width_entry;
};

// A limit: the request's value, else the configuration entry's, else the
// default. An entry that is missing or cannot be read gives the default
// quietly; one that is not a plain decimal integer gives it with a warning.
std::int64_t resolve_limit(const std::optional<std::int64_t>& requested,
                           const std::optional<Result<db::ConfigEntry>>& entry, std::string_view key,
                           std::int64_t fallback) {
  // With no request value, config "7" gives 7, while "7x" logs a warning and gives the default.
  // The range check comes later in `prepare`, so config "0" yields 0 and is then refused there.
  if (requested) return *requested;
  if (!entry || !entry->has_value()) return fallback;
  const std::string& text = (*entry)->value;
  std::int64_t value = 0;
  if (app::decode::parse_i64_text(text, value) != app::decode::TextError::None) {
    log::warn(kLog, fmt::format("config '{}' has invalid value '{}', using default {}", key, text, fallback));
    return fallback;
  }
  return value;
}

// The canonical form of the caller's working directory.
Result<std::string> check_cwd(std::string_view requested) {
  // Surrounding Unicode space is trimmed first, and every error message quotes the trimmed text.
  const std::string trimmed(support::trim_unicode_space(requested));
  if (trimmed.empty()) return fail(ApiError::validation_failed("cwd cannot be empty"));
  const std::filesystem::path path(trimmed);
  if (!path.is_absolute()) return fail(ApiError::validation_failed("cwd must be an absolute path: " + trimmed));
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(ApiError::validation_failed("path does not exist: " + trimmed));
  // The directory test runs on the canonical path, so a symbolic link to a directory passes.
  if (!std::filesystem::is_directory(canonical, ec)) {
    return fail(ApiError::validation_failed("path is not a directory: " + trimmed));
  }
  // The returned text is the canonical path passed through `utf8_lossy`, not the trimmed input.
  return support::utf8_lossy(canonical.native());
}

bool has_git_dir(std::string_view directory) {
  std::error_code ec;
  // Only a `.git` directory counts; a `.git` file or any file-system error gives false.
  return std::filesystem::is_directory(std::filesystem::path(directory) / ".git", ec);
}

std::expected<worktree::GitExit, worktree::GitRunError> head_query(std::string_view directory) {
  // Callers inspect the exit status themselves; only a failure to run git at all comes back as an
  // error.
  const std::vector<std::string> args = {"-C", std::string(directory), "rev-parse", "HEAD"};
  return worktree::exec_git(args);
}

// Input to the working-place choice; `project` is null when the execution has no project.
struct PlaceRequest {
  std::optional<std::string> cwd;  // canonical
  const db::Project* project = nullptr;
  // A reference that binds the caller's `input.branch`, so the request must not outlive that
  // input.
  const std::optional<std::string>& branch;
  std::string_view execution_id;
  std::string_view session_id;
};

// A new worktree for the root session in its session directory.
Result<WorkingPlace> add_worktree(const PlaceRequest& r) {
  // Failure to create the parent directory is reported as a database-kind error with the
  // underlying text.
  if (auto root = common::paths::ensure_projects_dir(); !root) {
    return fail(ApiError::database("create worktree parent directory failed: " + root.error()));
  }
  // The path comes from the project, execution and session ids, so the ids must be chosen before
  // this runs; it serves as both cwd and worktree path.
  std::string path = support::utf8_lossy(common::paths::session_dir(r.project->id, r.execution_id, r.session_id).native());
  // `worktree::create` returns the commit the worktree starts from, which becomes the base commit.
  auto commit = worktree::create(r.project->path, path, r.branch);
  if (!commit) return fail(std::move(commit).error());
  return WorkingPlace{.cwd = path, .worktree_path = path, .base_commit = std::move(*commit)};
}

// The working place of the root session, by the first case that applies: the
// caller's directory, a worktree on the caller's branch, a detached worktree
// of a git project with a commit, or the project's own directory.
Result<WorkingPlace> prepare_working_place(const PlaceRequest& r) {
  if (r.cwd) {
    WorkingPlace place{.cwd = *r.cwd, .worktree_path = std::nullopt, .base_commit = std::nullopt};
    // Any git failure here only leaves `base_commit` empty, because a non-repository cwd is still
    // valid.
    if (auto head = head_query(*r.cwd); head && head->succeeded()) {
      place.base_commit = std::string(support::trim_unicode_space(head->stdout_text));
    }
    return place;
  }
  // A branch rules out a cwd in `create_execution`, and a request without a cwd has a project, so
  // `r.project` is set here.
  if (r.branch) return add_worktree(r);
  if (has_git_dir(r.project->path)) {
    auto head = head_query(r.project->path);
    // Only a failure to start git is an error. A repository whose HEAD does not resolve falls
    // through to the project's own directory.
    if (!head && head.error().kind == worktree::GitRunError::Kind::SpawnFailed) {
      return fail(ApiError::database("failed to run git: " + head.error().os_error));
    }
    // A repository without any commit has nothing to check out.
    if (head && head->succeeded()) return add_worktree(r);
  }
  return WorkingPlace{.cwd = r.project->path, .worktree_path = std::nullopt, .base_commit = std::nullopt};
}

struct Prepared {
  WorkingPlace place;
  std::int64_t max_depth = 0;
  std::int64_t max_width = 0;
};

// The checks of the working place and the limits that follow the root agent's,
// then the working place itself. Blocking: file system and git.
Result<Prepared> prepare(const CreateExecutionInput& input, const Prefetched& fetched, std::string_view execution_id,
                         std::string_view session_id) {
  // Order of checks: cwd, project, branch against git, then the limits; only after all of them is
  // anything created on disk.
  std::optional<std::string> cwd;
  if (input.cwd) {
    auto checked = check_cwd(*input.cwd);
    if (!checked) return fail(std::move(checked).error());
    cwd = std::move(*checked);
  }
  const db::Project* project = nullptr;
  if (fetched.project) {
    if (!*fetched.project) {
      if (fetched.project->error().kind() == ApiError::Kind::NotFound) {
        return fail(ApiError::validation_failed("project not found: " + *input.project_id));
      }
      return fail(fetched.project->error());
    }
    project = &**fetched.project;
    // A branch needs a worktree, and a worktree needs a `.git` directory in the project.
    if (input.branch && !has_git_dir(project->path)) {
      return fail(ApiError::validation_failed("branch requires a git-backed project"));
    }
  }
  Prepared out;
  out.max_depth = resolve_limit(input.max_depth, fetched.depth_entry, "max_depth", kDefaultMaxDepth);
  out.max_width = resolve_limit(input.max_width, fetched.width_entry, "max_width", kDefaultMaxWidth);
  // Applied after resolution, so requested and configured values are bounded alike.
  if (out.max_depth < 1 || out.max_depth > 10) {
    return fail(ApiError::validation_failed("max_depth must be between 1 and 10"));
  }
  if (out.max_width < 1 || out.max_width > 50) {
    return fail(ApiError::validation_failed("max_width must be between 1 and 50"));
  }
  // Runs last, because it may create a worktree that the earlier refusals would otherwise leave
  // behind.
  auto place = prepare_working_place({.cwd = std::move(cwd),
                                      .project = project,
                                      .branch = input.branch,
                                      .execution_id = execution_id,
                                      .session_id = session_id});
  if (!place) return fail(std::move(place).error());
  out.place = std::move(*place);
  return out;
}

// Everything insert_execution stores, on one connection in one transaction.
Result<CreatedExecution> store_execution(db::Conn& c, const queue::TaskQueue& queue, const InsertExecutionInput& in) {
  // Every return below, until the commit, leaves without committing.
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(ApiError::database("begin transaction failed: " + tx.error().message));

  // Views into `in`, valid for as long as `in` is.
  const std::optional<std::string_view> project_id =
      in.project_id ? std::optional<std::string_view>(*in.project_id) : std::nullopt;
  const std::optional<std::string_view> title = in.title ? std::optional<std::string_view>(*in.title) : std::nullopt;
  if (auto inserted = db::executions::insert(c, {.id = in.execution_id,
                                                 .project_id = project_id,
                                                 .context_id = in.context_id,
                                                 .title = title,
                                                 .max_depth = in.max_depth,
                                                 .max_width = in.max_width});
      !inserted) {
    return fail(std::move(inserted).error());
  }

  // The slug must differ from the other roots of the execution; a clash with
  // a concurrent insert draws again, each attempt in a savepoint because a
  // refused row would otherwise abort the whole transaction on PostgreSQL.
  std::string slug;
  // `root_slugs` is re-read each attempt so a slug taken concurrently is excluded from the next
  // draw.
  for (int attempt = 1;; ++attempt) {
    auto existing = db::sessions::root_slugs(c, in.execution_id);
    if (!existing) return fail(std::move(existing).error());
    slug = slugs::generate(*existing);
    auto savepoint = db::Savepoint::begin(c);
    if (!savepoint) return fail(ApiError::database("create session failed: " + savepoint.error().message));
    // The root session has no parent and records the working place, including worktree and base
    // commit when there are any.
    auto outcome = db::sessions::insert(c, {.id = in.session_id,
                                            .execution_id = in.execution_id,
                                            .parent_session_id = std::nullopt,
                                            .agent_id = in.root_agent.id,
                                            .cwd = in.place.cwd,
                                            .worktree_path = in.place.worktree_path,
                                            .base_commit_sha = in.place.base_commit,
                                            .slug = slug});
    if (!outcome) return fail(std::move(outcome).error());
    // Any other outcome is a slug clash: the savepoint is rolled back and another slug is drawn,
    // up to `kSlugAttempts` times.
    if (*outcome == db::WriteOutcome::Done) {
      if (auto released = savepoint->release(); !released) {
        return fail(ApiError::database("create session failed: " + released.error().message));
      }
      break;
    }
    (void)savepoint->rollback();
    if (attempt == kSlugAttempts) {
      return fail(ApiError::database("create root session failed: slug collision after 3 retries"));
    }
  }

  const nlohmann::json message = common::a2a::build_message(
      common::a2a::kRoleUser, std::vector<nlohmann::json>(in.parts.begin(), in.parts.end()));
  // The caller's parts are stored as the root session's first message event.
  if (auto stored = db::events::insert_event(c, in.execution_id, std::string_view(in.session_id), "message",
                                             dump(message));
      !stored) {
    return fail(std::move(stored).error());
  }
  // An execution-level event, with no session, recording the move from nothing to "submitted".
  if (auto stored = db::events::insert_event(c, in.execution_id, std::nullopt, "state_change",
                                             dump({{"from", nullptr}, {"to", "submitted"}}));
      !stored) {
    return fail(std::move(stored).error());
  }

  std::optional<std::string> warning;
  std::vector<db::ProjectMcpServer> servers;
  if (in.project_id) {
    // Counted inside the transaction, so the new execution counts itself.
    auto active = db::executions::count_non_terminal_for_project(c, *in.project_id);
    if (!active) return fail(std::move(active).error());
    // The count includes the execution just inserted, so one other active execution on the project
    // gives 2 and sets the warning.
    if (*active > 1) warning = std::string(kAnotherExecutionActive);
    auto listed = db::project_mcp_servers::list_for_project(c, *in.project_id);
    if (!listed) return fail(std::move(listed).error());
    servers = std::move(*listed);
  }

  // The execution's agent pool, which delegation checks agents against later.
  for (const auto& agent_id : in.agent_ids) {
    if (auto added = db::execution_agents::add(c, in.execution_id, agent_id); !added) {
      return fail(std::move(added).error());
    }
  }

  // The root's hierarchical name is its bare slug, and its parent is named "user".
  const prompt::AgentIdentity identity{.slug = slug,
                                       .hierarchical_name = slug,
                                       .agent_name = in.root_agent.name,
                                       .parent = "user",
                                       .role = SessionRole::RootLead};
  const std::string system_prompt = prompt::build_system_prompt(identity, briefing::read_all(c),
                                                                in.root_agent.system_prompt.value_or(""));
  // The task carries the same message as the stored event, with an empty `resumeSessionId`.
  const nlohmann::json payload = build_task_payload({.agent = in.root_agent,
                                                     .system_prompt = system_prompt,
                                                     .message = message,
                                                     .cwd = in.place.cwd,
                                                     .project_id = project_id,
                                                     .mcp_servers = servers,
                                                     .missing_sandbox_config = MissingSandboxConfig::Null});

  // Read back inside the transaction so the returned row reflects what was just inserted.
  auto execution = db::executions::get_by_id(c, in.execution_id);
  if (!execution) return fail(std::move(execution).error());

  // Waiters are woken by the commit, not before: a worker woken earlier would
  // look for a task it cannot see yet.
  if (auto queued = queue::enqueue(queue, c, in.execution_id, in.session_id, payload); !queued) {
    return fail(std::move(queued).error());
  }
  // Until here nothing is visible; any earlier return leaves no execution, session, event or task.
  if (auto committed = tx->commit(); !committed) {
    return fail(ApiError::database("commit transaction failed: " + committed.error().message));
  }
  return CreatedExecution{.execution = std::move(*execution), .session_id = in.session_id, .warning = std::move(warning)};
}

}  // namespace

// Stores already prepared input in a single database hop, without repeating the checks
// `create_execution` makes.
asio::awaitable<Result<CreatedExecution>> insert_execution(const db::DbPool& db, const queue::TaskQueue& queue,
                                                           const InsertExecutionInput& input) {
  co_return co_await db.run([&](db::Conn& c) { return store_execution(c, queue, input); });
}

// g++ 12 takes the frame allocator's aligned_alloc path and the frame's sized
// operator delete for a mismatched pair once a coroutine frame grows past the
// allocator's recycling size; asio pairs them correctly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<CreatedExecution>> create_execution(const db::DbPool& db, const queue::TaskQueue& queue,
                                                           CreateExecutionInput input) {
  // One hop reads everything the checks need; config entries are read only for limits the request
  // leaves out.
  auto fetched = co_await db.run([&](db::Conn& c) -> Result<Prefetched> {
    Prefetched out;
    out.root_agent = db::agents::get_by_id(c, input.root_agent_id);
    if (input.project_id) out.project = db::projects::get_by_id(c, *input.project_id);
    if (!input.max_depth) out.depth_entry = db::config::get(c, "max_depth");
    if (!input.max_width) out.width_entry = db::config::get(c, "max_width");
    return out;
  });
  // Only a pool or hop error stops here; per-part errors are reported at their own steps below.
  if (!fetched) co_return fail(std::move(fetched).error());

  // Root agent.
  if (!fetched->root_agent) {
    // An unknown root agent is the caller's validation error; other lookup errors pass on as they
    // are.
    if (fetched->root_agent.error().kind() == ApiError::Kind::NotFound) {
      co_return fail(ApiError::validation_failed("agent not found: " + input.root_agent_id));
    }
    co_return fail(std::move(fetched->root_agent).error());
  }
  const db::Agent& root_agent = *fetched->root_agent;
  if (!root_agent.enabled) co_return fail(ApiError::validation_failed("agent is disabled: " + input.root_agent_id));

  // Which working place the caller asked for.
  if (input.branch && input.cwd) co_return fail(ApiError::validation_failed("branch and cwd are mutually exclusive"));
  // With neither a project nor a cwd there is no working place to choose.
  if (!input.project_id && !input.cwd) {
    co_return fail(ApiError::validation_failed("at least project_id or cwd is required"));
  }
  if (input.branch) {
    // The branch name is validated before any git work runs.
    if (auto valid = worktree::validate_branch_name(*input.branch); !valid) co_return fail(std::move(valid).error());
  }

  // The file-system checks and git run off the event loop, one hop for all,
  // on threads that database work never needs: git may wait for minutes.
  const std::string execution_id = support::new_uuid_v4();
  // Both ids are drawn before `prepare` because a worktree's path is built from them.
  const std::string session_id = support::new_uuid_v4();
  // One hop on the git threads covers cwd canonicalization, limits and worktree creation, so the
  // event loop is never blocked.
  auto prepared = co_await support::run_git_work(
      [&] { return prepare(input, *fetched, execution_id, session_id); });
  if (!prepared) co_return fail(std::move(prepared).error());

  // The project id is taken from the fetched row rather than from the request text.
  const std::optional<std::string> project_id =
      fetched->project ? std::optional<std::string>((*fetched->project)->id) : std::nullopt;
  const InsertExecutionInput insert{.root_agent = root_agent,
                                    .execution_id = execution_id,
                                    .context_id = input.context_id.value_or(execution_id),
                                    .project_id = project_id,
                                    .title = input.title,
                                    .agent_ids = input.agent_ids,
                                    .parts = input.parts,
                                    .session_id = session_id,
                                    .place = prepared->place,
                                    .max_depth = prepared->max_depth,
                                    .max_width = prepared->max_width};
  auto created = co_await insert_execution(db, queue, insert);
  // Cleanup runs only when a worktree was made, which needs a project, so the project row is
  // present for the repository path below.
  if (!created && prepared->place.worktree_path) {
    log::warn(kLog, "cleaning up worktree after failure",
              {{"worktree", *prepared->place.worktree_path}, {"error", created.error().display()}});
    const std::optional<std::string> repository = (*fetched->project)->path;
    // The worktree is removed together with the requested branch, if one was given.
    co_await support::run_git_work([&] { worktree::remove(repository, *prepared->place.worktree_path, input.branch); });
  }
  // The insert's result is returned as it is, whether or not cleanup ran.
  co_return created;
}

#pragma GCC diagnostic pop

}  // namespace scheduler::services::execution
