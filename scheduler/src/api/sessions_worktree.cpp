// The worktree routes of the sessions API: reading and removing a session's
// git worktree, and the diff of its working copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/catalogue_rules.hpp"
#include "api/records/params.hpp"
#include "api/sessions.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "db/executions.hpp"
#include "db/projects.hpp"
#include "db/projects_write.hpp"
#include "db/sessions_control.hpp"
#include "db/status.hpp"
#include "services/notification.hpp"
#include "services/worktree.hpp"
#include "support/blocking.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"

namespace scheduler::api::sessions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using catalogue::IdPath;

namespace {

constexpr std::string_view kTarget = "scheduler::api::sessions";

// The largest patch answered; a longer one is answered 413 without it.
constexpr std::size_t kPatchLimit = 1'048'576;

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// ---- Reading a worktree.

struct WorktreeInfo {
  std::string path;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  bool exists = false;
};

Result<WorktreeInfo> inspect_worktree(const std::string& path) {
  WorktreeInfo info{path, std::nullopt, std::nullopt, false};
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(ApiError::database(fmt::format("cannot stat worktree directory ({}): {}", os_error_text(ec), path)));
  }
  if (ec || !fs::is_directory(st)) return info;
  info.exists = true;
  // Git failures only leave the fields empty: the directory may not be a
  // checkout at all.
  if (auto branch = worktree::run_git(path, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    std::string name(support::trim_unicode_space(branch->stdout_text));
    if (name != "HEAD") info.branch = std::move(name);
  }
  if (auto head = worktree::run_git(path, {"rev-parse", "HEAD"})) {
    info.head_sha = std::string(support::trim_unicode_space(head->stdout_text));
  }
  return info;
}

std::string worktree_json(const WorktreeInfo& info) {
  support::JsonWriter w;
  w.begin_object();
  w.key("path");
  w.string(info.path);
  w.key("branch");
  w.optional_string(info.branch);
  w.key("head_sha");
  w.optional_string(info.head_sha);
  w.key("exists");
  w.boolean(info.exists);
  w.end_object();
  return std::move(w).take();
}

// ---- Removing a worktree.

// Everything of the removal that touches git and the file system. Only a path
// under the projects directory that is no project's own directory is ever
// deleted; anything else stays, and the check afterwards reports it.
Result<void> remove_worktree(const std::optional<std::string>& repository, const std::string& path,
                             const std::vector<std::string>& project_dirs) {
  if (repository) {
    (void)worktree::run_git(*repository, {"worktree", "remove", "--force", path});
    (void)worktree::run_git(*repository, {"worktree", "prune"});
  }
  if (auto refused = worktree::remove_directory(path, project_dirs)) {
    log::warn(kTarget, "worktree directory not removed", {{"path", path}, {"reason", *refused}});
  }
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) return fail(ApiError::database(fmt::format("failed to remove worktree directory: {}", path)));
  if (ec != std::errc::no_such_file_or_directory) {
    return fail(ApiError::database(fmt::format("cannot verify worktree removal ({}): {}", os_error_text(ec), path)));
  }
  return {};
}

// ---- The diff.

struct DiffFile {
  std::string path;
  std::string status;
  std::int64_t insertions = 0;
  std::int64_t deletions = 0;
};

struct DiffCommit {
  std::string sha;
  std::string message;
  std::string author;
  std::string date;
};

// The output's lines without a final "\r", empty lines skipped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Splits at the first `n` separators: the last field keeps any further ones.
std::vector<std::string_view> split_first(std::string_view line, char sep, std::size_t n) {
  std::vector<std::string_view> fields;
  while (fields.size() < n) {
    const std::size_t at = line.find(sep);
    if (at == std::string_view::npos) break;
    fields.push_back(line.substr(0, at));
    line = line.substr(at + 1);
  }
  fields.push_back(line);
  return fields;
}

std::int64_t count_or_zero(std::string_view field) {
  std::int64_t value = 0;
  return app::decode::parse_i64_text(field, value) == app::decode::TextError::None ? value : 0;
}

// The first character of a status field, whole (it may be a multi-byte one).
std::string first_char(std::string_view field) {
  if (field.empty()) return "M";
  const auto lead = static_cast<unsigned char>(field[0]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  return std::string(field.substr(0, std::min(len, field.size())));
}

std::vector<DiffFile> diff_files(std::string_view numstat, std::string_view name_status) {
  std::unordered_map<std::string_view, std::string> statuses;
  for (std::string_view line : lines_of(name_status)) {
    auto fields = split_first(line, '\t', 1);
    if (fields.size() < 2) continue;
    statuses[fields[1]] = first_char(fields[0]);
  }
  std::vector<DiffFile> files;
  for (std::string_view line : lines_of(numstat)) {
    auto fields = split_first(line, '\t', 2);
    if (fields.size() < 3) continue;
    auto status = statuses.find(fields[2]);
    files.push_back(DiffFile{std::string(fields[2]), status == statuses.end() ? "M" : status->second,
                             count_or_zero(fields[0]), count_or_zero(fields[1])});
  }
  return files;
}

std::vector<DiffCommit> diff_commits(std::string_view log) {
  std::vector<DiffCommit> commits;
  for (std::string_view line : lines_of(log)) {
    auto fields = split_first(line, '\0', 3);
    if (fields.size() < 4) continue;
    commits.push_back(DiffCommit{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                 std::string(fields[3])});
  }
  return commits;
}

struct Diff {
  std::vector<DiffFile> files;
  std::vector<DiffCommit> commits;
  std::optional<std::string> patch;
  bool truncated = false;
};

std::string diff_json(const Diff& d) {
  support::JsonWriter w;
  w.begin_object();
  w.key("files");
  w.begin_array();
  std::int64_t insertions = 0, deletions = 0;
  for (const DiffFile& f : d.files) {
    w.begin_object();
    w.key("path");
    w.string(f.path);
    w.key("status");
    w.string(f.status);
    w.key("insertions");
    w.integer(f.insertions);
    w.key("deletions");
    w.integer(f.deletions);
    w.end_object();
    insertions += f.insertions;
    deletions += f.deletions;
  }
  w.end_array();
  w.key("summary");
  w.begin_object();
  w.key("files_changed");
  w.integer(static_cast<std::int64_t>(d.files.size()));
  w.key("insertions");
  w.integer(insertions);
  w.key("deletions");
  w.integer(deletions);
  w.end_object();
  if (d.patch) {
    w.key("patch");
    w.string(*d.patch);
  }
  if (d.truncated) {
    w.key("truncated");
    w.boolean(true);
  }
  if (!d.commits.empty()) {
    w.key("commits");
    w.begin_array();
    for (const DiffCommit& c : d.commits) {
      w.begin_object();
      w.key("sha");
      w.string(c.sha);
      w.key("message");
      w.string(c.message);
      w.key("author");
      w.string(c.author);
      w.key("date");
      w.string(c.date);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

// A runner failure of a diff command: time-outs and start failures pass on,
// git's own refusal is reported against the base.
ApiError diff_failed(ApiError e, std::string_view base) {
  if (e.kind() == ApiError::Kind::Database) return e;
  return ApiError::validation_failed(fmt::format("git diff failed for base ref '{}'", base));
}

Result<Diff> compute_diff(const db::Session& session, const WorktreeDiffQuery& query) {
  const std::optional<std::string>& dir_opt = session.worktree_path ? session.worktree_path : session.cwd;
  if (!dir_opt) return fail(ApiError::not_found("session has no worktree or working directory"));
  const std::string& dir = *dir_opt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return fail(ApiError::not_found("worktree directory no longer exists"));

  auto inside = worktree::run_git(dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside && inside.error().kind() == ApiError::Kind::Database) return fail(std::move(inside).error());
  if (!inside || support::trim_unicode_space(inside->stdout_text) != "true") {
    return fail(ApiError::validation_failed("not a git repository"));
  }

  const std::string base = query.base ? *query.base : session.base_commit_sha.value_or("HEAD");
  // A base that git would read as an option is refused before it reaches git.
  if (!base.empty() && base.front() == '-') return fail(ApiError::validation_failed("invalid base ref"));

  // Everything below reads the files of the checkout, so it runs where no
  // filter or diff driver of the repository exists. New files join the diff
  // as intended additions, recorded in a private copy of the index.
  auto view = worktree::IsolatedView::open(dir);
  if (!view) return fail(std::move(view).error());
  if (auto added = view->add_new_files_to_private_index(); !added) return fail(std::move(added).error());
  const worktree::GitOptions in_view = view->options();

  auto numstat = worktree::run_git(dir, {"diff", "--no-renames", "--numstat", base, "--"}, in_view);
  if (!numstat) return fail(diff_failed(std::move(numstat).error(), base));
  auto name_status = worktree::run_git(dir, {"diff", "--no-renames", "--name-status", base, "--"}, in_view);
  if (!name_status) return fail(diff_failed(std::move(name_status).error(), base));

  Diff out;
  out.files = diff_files(numstat->stdout_text, name_status->stdout_text);
  const std::string range = fmt::format("{}..HEAD", session.base_commit_sha.value_or("HEAD"));
  if (auto log = worktree::run_git(dir, {"log", "--format=%H%x00%s%x00%an%x00%aI", range}, in_view)) {
    out.commits = diff_commits(log->stdout_text);
  }
  if (query.stat.value_or(false)) return out;

  // Git is stopped once the patch passes the limit: a huge diff is never held whole.
  worktree::GitOptions limited = in_view;
  limited.output_limit = kPatchLimit;
  auto patch = worktree::run_git(dir, {"diff", "--no-renames", base, "--"}, limited);
  if (!patch) return fail(diff_failed(std::move(patch).error(), base));
  if (patch->over_limit || patch->stdout_text.size() > kPatchLimit) {
    out.truncated = true;
  } else {
    out.patch = std::move(patch->stdout_text);
  }
  return out;
}

}  // namespace

asio::awaitable<app::Response> get_worktree(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto session = co_await state.db.run([&](db::Conn& c) { return db::sessions::get_by_id(c, path->id); });
  if (!session) co_return app::into_response(session.error());
  if (!session->worktree_path) co_return app::into_response(ApiError::not_found("session has no worktree"));
  auto info = co_await support::run_blocking([&] { return inspect_worktree(*session->worktree_path); });
  if (!info) co_return app::into_response(info.error());
  co_return app::Response::json(200, worktree_json(*info));
}

asio::awaitable<app::Response> delete_worktree(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();

  struct Target {
    std::string worktree_path;
    std::optional<std::string> repository;
    std::vector<std::string> project_dirs;
  };
  auto target = co_await state.db.run([&](db::Conn& c) -> Result<Target> {
    auto session = db::sessions::get_by_id(c, path->id);
    if (!session) return fail(std::move(session).error());
    if (!db::is_terminal_status(session->status)) {
      return fail(ApiError::conflict("worktree cleanup only allowed on terminal sessions (completed/failed/canceled)"));
    }
    if (!session->worktree_path) return fail(ApiError::not_found("session has no worktree"));
    auto execution = db::executions::get_by_id(c, session->execution_id);
    if (!execution) return fail(std::move(execution).error());
    Target t{*session->worktree_path, std::nullopt, {}};
    if (execution->project_id) {
      auto project = db::projects::get_by_id(c, *execution->project_id);
      if (project) {
        t.repository = project->path;
      } else if (project.error().kind() != ApiError::Kind::NotFound) {
        return fail(std::move(project).error());
      }
    }
    // No project's own directory is ever deleted, whichever the session names.
    auto projects = db::projects_write::list_live(c);
    if (!projects) return fail(std::move(projects).error());
    for (const db::Project& p : *projects) t.project_dirs.push_back(p.path);
    return t;
  });
  if (!target) co_return app::into_response(target.error());

  auto removed = co_await support::run_blocking(
      [&] { return remove_worktree(target->repository, target->worktree_path, target->project_dirs); });
  if (!removed) co_return app::into_response(removed.error());

  auto cleared = co_await state.db.run([&](db::Conn& c) { return db::sessions::clear_worktree_path(c, path->id); });
  if (!cleared) co_return app::into_response(cleared.error());
  if (!*cleared) co_return app::into_response(ApiError::conflict("session not found or not in terminal state"));
  co_return app::Response::json(
      200, services::notification::compact(nlohmann::json{{"deleted", true}, {"path", target->worktree_path}}));
}

asio::awaitable<app::Response> get_worktree_diff(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto query = app::decode::decode_query<WorktreeDiffQuery>(request.query());
  if (!query) co_return query.error().to_response();
  auto session = co_await state.db.run([&](db::Conn& c) { return db::sessions::get_by_id(c, path->id); });
  if (!session) co_return app::into_response(session.error());
  auto diff = co_await support::run_blocking([&] { return compute_diff(*session, *query); });
  if (!diff) co_return app::into_response(diff.error());
  co_return app::Response::json(diff->truncated ? 413 : 200, diff_json(*diff));
}

}  // namespace scheduler::api::sessions
