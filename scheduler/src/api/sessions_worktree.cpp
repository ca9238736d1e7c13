// The worktree routes of the sessions API: reading and removing a session's
// git worktree, and the diff of its working copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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
#include "support/utf8.hpp"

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

// The directory of the repository that a session's worktree was made in: its
// execution's project, also when the project was deleted since (the worktree
// stays registered there). Nothing when the execution has no project.
Result<std::optional<std::string>> repository_of(db::Conn& c, const db::Session& session) {
  auto row = c.fetch_optional(
      "SELECT p.path FROM executions e INNER JOIN projects p ON p.id = e.project_id WHERE e.id = ?",
      {session.execution_id});
  if (!row) return fail(ApiError::database("fetch project of session failed: " + row.error().message));
  if (!*row) return std::optional<std::string>();
  auto path = (*row)->text("path");
  if (!path) return fail(ApiError::database("fetch project of session failed: " + path.error().message));
  return std::optional<std::string>(std::move(*path));
}

// A session's worktree as the server knows it: the recorded path and the
// repository it was registered in.
struct WorktreePlace {
  std::string path;
  std::optional<std::string> repository;
};

Result<WorktreeInfo> inspect_worktree(const WorktreePlace& place) {
  const std::string& path = place.path;
  WorktreeInfo info{path, std::nullopt, std::nullopt, false};
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(ApiError::database(fmt::format("cannot stat worktree directory ({}): {}", os_error_text(ec), path)));
  }
  if (ec || !fs::is_directory(st)) return info;
  info.exists = true;
  // Git failures only leave the fields empty: the directory may not be a
  // checkout at all, or no longer the one registered for the session.
  auto view = place.repository ? worktree::IsolatedView::of_worktree(*place.repository, path)
                               : worktree::IsolatedView::open(path);
  if (!view) return info;
  const worktree::GitOptions in_view = view->options();
  if (auto branch = worktree::run_git(path, {"rev-parse", "--abbrev-ref", "HEAD"}, in_view)) {
    std::string name(support::trim_unicode_space(branch->stdout_text));
    if (name != "HEAD") info.branch = std::move(name);
  }
  if (auto head = worktree::run_git(path, {"rev-parse", "HEAD"}, in_view)) {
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
  std::optional<std::string_view> note;  // why the file is not in the patch
};

constexpr std::string_view kUnreadableNote = "not readable by the server; left out of the diff";
constexpr std::string_view kRefusedNote =
    "a name git refuses to record (a file system may take it for .git); left out of the diff";

// A path as git prints it in its listings: in double quotes with C escapes
// (octal for bytes outside printable ASCII) when it holds any such byte.
std::string quoted_like_git(std::string_view name) {
  std::string out;
  bool quoted = false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const char* escape = nullptr;
    switch (c) {
      case '\a': escape = "\\a"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\v': escape = "\\v"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      default: break;
    }
    if (escape != nullptr) {
      out += escape;
      quoted = true;
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
      quoted = true;
    } else {
      out.push_back(ch);
    }
  }
  return quoted ? "\"" + out + "\"" : out;
}

struct DiffCommit {
  std::string sha;
  std::string message;
  std::string author;
  std::string date;
};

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

// The most bytes of paths that a diff's file list keeps; the files past them
// are counted in the summary, and the answer is the 413 of a diff too large
// to send, with the files that fit.
constexpr std::size_t kFileListBytes = worktree::kListingLimit;
// The most bytes of one field of a listing's line kept: far more than a path.
constexpr std::size_t kListingFieldLimit = 65'536;

// A diff's changed files as git lists them ("--numstat", then
// "--name-status"), read as git writes them: every file is counted, and the
// first ones, up to kFileListBytes of paths, are kept.
class FileListing {
 public:
  // Feeds a line of "insertions TAB deletions TAB path".
  void count(std::span<const worktree::RecordReader::Field> fields) {
    if (fields.size() < 3) return;
    index_.clear();
    std::string path = line_end_dropped(fields[2]);
    if (path.empty()) return;
    const std::int64_t insertions = count_or_zero(fields[0].bytes);
    const std::int64_t deletions = count_or_zero(fields[1].bytes);
    ++files_changed_;
    insertions_ += insertions;
    deletions_ += deletions;
    if (path_bytes_ + path.size() > kFileListBytes) {
      cut_ = true;
      return;
    }
    path_bytes_ += path.size();
    files_.push_back(DiffFile{std::move(path), "M", insertions, deletions});
  }

  // Feeds a line of "status TAB path": the status of a kept file.
  void status(std::span<const worktree::RecordReader::Field> fields) {
    if (fields.size() < 2) return;
    // Built once every kept file is in place: it points into their paths.
    if (index_.empty() && !files_.empty()) {
      index_.reserve(files_.size());
      for (std::size_t i = 0; i < files_.size(); ++i) index_.emplace(files_[i].path, i);
    }
    auto found = index_.find(line_end_dropped(fields[1]));
    if (found != index_.end()) files_[found->second].status = first_char(support::utf8_lossy(fields[0].bytes));
  }

  // A file that the listing does not name (a new file the diff leaves out),
  // kept under the same bound as the listed ones.
  void add(DiffFile file) {
    index_.clear();
    ++files_changed_;
    if (path_bytes_ + file.path.size() > kFileListBytes) {
      cut_ = true;
      return;
    }
    path_bytes_ += file.path.size();
    files_.push_back(std::move(file));
  }

  // More files changed than the listing was told of.
  void mark_cut() { cut_ = true; }

  bool cut() const { return cut_; }
  std::int64_t files_changed() const { return files_changed_; }
  std::int64_t insertions() const { return insertions_; }
  std::int64_t deletions() const { return deletions_; }
  std::vector<DiffFile> take_files() { return std::move(files_); }

 private:
  // A path field without a final "\r"; one longer than a path can be keeps a sign.
  static std::string line_end_dropped(const worktree::RecordReader::Field& field) {
    std::string text = support::utf8_lossy(field.bytes);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (field.cut) text.append("\u2026");
    return text;
  }

  std::vector<DiffFile> files_;
  std::unordered_map<std::string_view, std::size_t> index_;  // path of a kept file -> its place
  std::size_t path_bytes_ = 0;
  std::int64_t files_changed_ = 0;
  std::int64_t insertions_ = 0;
  std::int64_t deletions_ = 0;
  bool cut_ = false;
};

// The new files the diff leaves out, each listed with the reason: a file
// that the server cannot read would fail every diff, and git only warns about
// a name it refuses. Nothing is left out without a word.
void add_left_out(FileListing& listing, const worktree::NewFiles& added) {
  for (const std::string& name : added.unreadable) {
    listing.add(DiffFile{quoted_like_git(name), "A", 0, 0, kUnreadableNote});
  }
  for (const std::string& name : added.refused) {
    listing.add(DiffFile{quoted_like_git(name), "A", 0, 0, kRefusedNote});
  }
  if (added.more_left_out) listing.mark_cut();
}

// The most commits a diff lists: the newest ones.
constexpr std::size_t kCommitLimit = 1'000;
// The most characters of a commit's subject or author shown; a longer one is
// cut and ends in kCutSign. A message may be any size, so the list is read as
// git writes it and only this much of each field is kept.
constexpr std::size_t kCommitFieldChars = 1'000;
constexpr std::string_view kCutSign = "\u2026";

// A field of the commit list, decoded, at most kCommitFieldChars characters.
std::string commit_field(const worktree::RecordReader::Field& field) {
  std::string text = support::utf8_lossy(field.bytes);
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (chars++ == kCommitFieldChars) {
      text.resize(at);
      return text.append(kCutSign);
    }
  }
  if (field.cut) text.append(kCutSign);
  return text;
}

// A line of git log's "sha NUL subject NUL author NUL date"; nothing for a
// line of fewer fields.
std::optional<DiffCommit> diff_commit(std::span<const worktree::RecordReader::Field> fields) {
  if (fields.size() < 4) return std::nullopt;
  std::string date = commit_field(fields[3]);
  if (!date.empty() && date.back() == '\r') date.pop_back();
  return DiffCommit{commit_field(fields[0]), commit_field(fields[1]), commit_field(fields[2]), std::move(date)};
}

struct Diff {
  std::vector<DiffFile> files;  // the first ones, when the listing was cut
  std::int64_t files_changed = 0;
  std::int64_t insertions = 0;
  std::int64_t deletions = 0;
  std::vector<DiffCommit> commits;
  std::optional<std::string> patch;
  bool truncated = false;
};

std::string diff_json(const Diff& d) {
  support::JsonWriter w;
  w.begin_object();
  w.key("files");
  w.begin_array();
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
    if (f.note) {
      w.key("note");
      w.string(*f.note);
    }
    w.end_object();
  }
  w.end_array();
  w.key("summary");
  w.begin_object();
  w.key("files_changed");
  w.integer(d.files_changed);
  w.key("insertions");
  w.integer(d.insertions);
  w.key("deletions");
  w.integer(d.deletions);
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

Result<Diff> compute_diff(const db::Session& session, const std::optional<std::string>& repository,
                          const WorktreeDiffQuery& query) {
  const std::optional<std::string>& dir_opt = session.worktree_path ? session.worktree_path : session.cwd;
  if (!dir_opt) return fail(ApiError::not_found("session has no worktree or working directory"));
  const std::string& dir = *dir_opt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return fail(ApiError::not_found("worktree directory no longer exists"));

  // A worktree of the server's is read through the git directory registered
  // for it in the project's repository, never through what its own .git file
  // names (the session can rewrite that file). A working directory that the
  // caller named has no registration: it is read as git finds it.
  std::optional<worktree::IsolatedView> view;
  if (session.worktree_path && repository) {
    auto registered = worktree::IsolatedView::of_worktree(*repository, dir);
    if (!registered) return fail(std::move(registered).error());
    view.emplace(std::move(*registered));
  } else {
    auto inside = worktree::run_git(dir, {"rev-parse", "--is-inside-work-tree"});
    if (!inside && inside.error().kind() == ApiError::Kind::Database) return fail(std::move(inside).error());
    if (!inside || support::trim_unicode_space(inside->stdout_text) != "true") {
      return fail(ApiError::validation_failed("not a git repository"));
    }
  }

  const std::string base = query.base ? *query.base : session.base_commit_sha.value_or("HEAD");
  // A base that git would read as an option is refused before it reaches git.
  if (!base.empty() && base.front() == '-') return fail(ApiError::validation_failed("invalid base ref"));

  // Everything below reads the files of the checkout, so it runs where no
  // filter or diff driver of the repository exists. New files join the diff
  // as intended additions, recorded in a private copy of the index.
  if (!view) {
    auto opened = worktree::IsolatedView::open(dir);
    if (!opened) return fail(std::move(opened).error());
    view.emplace(std::move(*opened));
  }
  auto added = view->add_new_files_to_private_index();
  if (!added) return fail(std::move(added).error());
  const worktree::GitOptions in_view = view->options();

  // The listings are read as git writes them, so a change of any number of
  // files costs bounded memory; past the list's bound, the answer is the 413
  // of a diff too large to send.
  FileListing listing;
  worktree::RecordReader counts('\n', '\t', 3, kListingFieldLimit, [&](auto fields) { listing.count(fields); });
  worktree::GitOptions counting = in_view;
  counting.on_output = [&](std::string_view chunk) { counts.feed(chunk); };
  auto numstat = worktree::run_git(dir, {"diff", "--no-renames", "--numstat", base, "--"}, counting);
  if (!numstat) return fail(diff_failed(std::move(numstat).error(), base));
  counts.finish();
  worktree::RecordReader statuses('\n', '\t', 2, kListingFieldLimit, [&](auto fields) { listing.status(fields); });
  worktree::GitOptions naming = in_view;
  naming.on_output = [&](std::string_view chunk) { statuses.feed(chunk); };
  auto name_status = worktree::run_git(dir, {"diff", "--no-renames", "--name-status", base, "--"}, naming);
  if (!name_status) return fail(diff_failed(std::move(name_status).error(), base));
  statuses.finish();

  add_left_out(listing, *added);
  Diff out;
  out.truncated = listing.cut();
  out.files_changed = listing.files_changed();
  out.insertions = listing.insertions();
  out.deletions = listing.deletions();
  out.files = listing.take_files();
  const std::string range = fmt::format("{}..HEAD", session.base_commit_sha.value_or("HEAD"));
  std::vector<DiffCommit> commits;
  // Each field is kept to what a character limit can need: four bytes a character.
  worktree::RecordReader lines('\n', '\0', 4, kCommitFieldChars * 4, [&](auto fields) {
    if (auto commit = diff_commit(fields)) commits.push_back(std::move(*commit));
  });
  worktree::GitOptions streamed = in_view;
  streamed.on_output = [&](std::string_view chunk) { lines.feed(chunk); };
  const std::string most = fmt::format("--max-count={}", kCommitLimit);
  if (worktree::run_git(dir, {"log", most, "--format=%H%x00%s%x00%an%x00%aI", range}, streamed)) {
    lines.finish();
    out.commits = std::move(commits);
  }
  if (query.stat.value_or(false) || out.truncated) return out;

  // Git is stopped once the patch passes the limit: a huge diff is never held whole.
  worktree::GitOptions limited = in_view;
  limited.output_limit = kPatchLimit;
  limited.cut_at_limit = true;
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
  auto place = co_await state.db.run([&](db::Conn& c) -> Result<WorktreePlace> {
    auto session = db::sessions::get_by_id(c, path->id);
    if (!session) return fail(std::move(session).error());
    if (!session->worktree_path) return fail(ApiError::not_found("session has no worktree"));
    // Without the repository the fields stay empty, as for any git failure.
    auto repository = repository_of(c, *session);
    return WorktreePlace{*session->worktree_path, repository ? std::move(*repository) : std::nullopt};
  });
  if (!place) co_return app::into_response(place.error());
  auto info = co_await support::run_git_work([&] { return inspect_worktree(*place); });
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

  auto removed = co_await support::run_git_work(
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
  struct Target {
    db::Session session;
    std::optional<std::string> repository;
  };
  auto target = co_await state.db.run([&](db::Conn& c) -> Result<Target> {
    auto session = db::sessions::get_by_id(c, path->id);
    if (!session) return fail(std::move(session).error());
    if (!session->worktree_path) return Target{std::move(*session), std::nullopt};
    auto repository = repository_of(c, *session);
    if (!repository) return fail(std::move(repository).error());
    return Target{std::move(*session), std::move(*repository)};
  });
  if (!target) co_return app::into_response(target.error());
  auto diff = co_await support::run_git_work([&] { return compute_diff(target->session, target->repository, *query); });
  if (!diff) co_return app::into_response(diff.error());
  co_return app::Response::json(diff->truncated ? 413 : 200, diff_json(*diff));
}

}  // namespace scheduler::api::sessions
