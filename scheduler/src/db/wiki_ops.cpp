/*
 * Runs the statements the wiki API issues directly: page creation, revision archiving and page
 * update, soft delete, and the page, tag, export, revision, subscription and change listings.
 * Failures become ApiError::database "{what} failed: {message}" through the local database helper.
 * Most listings go through fetch_all_decoded, which runs the query and decodes each row with a
 * wiki.hpp reader. A save is meant to call archive_current and then update_page with the same
 * revision number: update_page raises revision_number, so calling them the other way round leaves
 * nothing at that revision to archive. Unique-constraint conflicts are recognised from the
 * backend's error text.
 */
#include "db/wiki_ops.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::wiki_ops {

namespace {

// Keeps every failure of this file in one message shape, e.g. what = "list wiki pages" gives "list
// wiki pages failed: {message}".
ApiError database(std::string_view what, const DbError& e) {
  return ApiError::database(fmt::format("{} failed: {}", what, e.message));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The creation-time expression with every mention of the column qualified by
// the table alias: the joined tables both have a created_at.
std::string qualified_created_at(DbBackend backend, std::string_view alias) {
  constexpr std::string_view kColumn = "created_at";
  std::string expr = pool::ts_expr(backend, TimestampColumn::CreatedAt);
  const std::string replacement = fmt::format("{}.{}", alias, kColumn);
  for (std::size_t at = expr.find(kColumn); at != std::string::npos;
       at = expr.find(kColumn, at + replacement.size())) {
    expr.replace(at, kColumn.size(), replacement);
  }
  return expr;
}

template <class Decoder>
auto fetch_all_decoded(Conn& c, std::string_view sql, std::initializer_list<Param> params, std::string_view what,
                       Decoder decoder) -> decltype(decode::all(std::declval<const std::vector<Row>&>(), decoder)) {
  auto rows = c.fetch_all(sql, params);
  if (!rows) return fail(database(what, rows.error()));
  return decode::all(*rows, decoder);
}

}  // namespace

Result<InsertOutcome> insert_page(Conn& tx, std::string_view id, std::string_view project_id, std::string_view slug,
                                  std::string_view title, std::string_view body,
                                  const std::optional<std::string>& author) {
  auto inserted = tx.execute(
      "INSERT INTO wiki_pages (id, project_id, slug, title, body, created_by, updated_by) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, project_id, slug, title, body, author, author});
  if (inserted) return InsertOutcome::Inserted;
  const std::string_view text = inserted.error().message;
  // The first text is SQLite's unique-constraint message and the second PostgreSQL's. Any unique
  // violation the insert hits is reported as SlugTaken rather than as an error.
  if (contains(text, "UNIQUE constraint failed") || contains(text, "duplicate key")) return InsertOutcome::SlugTaken;
  return fail(database("create wiki page", inserted.error()));
}

Result<std::optional<std::string>> live_page_id(Conn& c, std::string_view project_id, std::string_view slug,
                                                std::string_view failure) {
  auto row = c.fetch_optional("SELECT id FROM wiki_pages WHERE project_id = ? AND slug = ? AND deleted_at IS NULL",
                              {project_id, slug});
  if (!row) return fail(database(failure, row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = wiki::id_from_row(**row);
  // A reader error is passed on unchanged, without the `failure` prefix.
  if (!id) return fail(std::move(id).error());
  return std::optional<std::string>(std::move(*id));
}

Result<ArchiveOutcome> archive_current(Conn& tx, std::string_view archive_id,
                                       const std::optional<std::string>& summary,
                                       const std::optional<std::string>& author, std::string_view project_id,
                                       std::string_view slug, std::int64_t revision) {
  auto archived = tx.execute(
      "INSERT INTO wiki_page_revisions (id, page_id, revision_number, title, body, summary, created_by, created_at) "
      "SELECT ?, id, revision_number, title, body, ?, ?, CURRENT_TIMESTAMP FROM wiki_pages "
      "WHERE project_id = ? AND slug = ? AND revision_number = ? AND deleted_at IS NULL",
      {archive_id, summary, author, project_id, slug, revision});
  if (!archived) {
    const std::string_view text = archived.error().message;
    // This checks a longer PostgreSQL text than insert_page does. Either text here means the
    // archive row collided with a unique constraint.
    if (contains(text, "UNIQUE constraint failed") || contains(text, "duplicate key value violates unique constraint")) {
      return ArchiveOutcome::Collision;
    }
    return fail(database("archive wiki page revision", archived.error()));
  }
  // Zero rows copied means no live page is at `revision`: it was deleted, or another save has
  // moved it on since it was read.
  return *archived == 0 ? ArchiveOutcome::NotAtRevision : ArchiveOutcome::Archived;
}

Result<bool> update_page(Conn& tx, std::string_view title, std::string_view body,
                         const std::optional<std::string>& author, std::string_view project_id, std::string_view slug,
                         std::int64_t revision) {
  auto updated = tx.execute(
      "UPDATE wiki_pages SET title = ?, body = ?, revision_number = revision_number + 1, updated_by = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND slug = ? AND revision_number = ? AND deleted_at IS NULL",
      {title, body, author, project_id, slug, revision});
  if (!updated) return fail(database("update wiki page", updated.error()));
  return *updated > 0;
}

Result<std::optional<std::string>> soft_delete_page(Conn& c, std::string_view project_id, std::string_view slug) {
  // One statement marks the page and names it: read apart, a create landing
  // in between would have the index drop some other page than the one marked.
  auto deleted = c.fetch_optional(
      "UPDATE wiki_pages SET deleted_at = CURRENT_TIMESTAMP WHERE project_id = ? AND slug = ? AND deleted_at IS NULL "
      "RETURNING id",
      {project_id, slug});
  if (!deleted) return fail(database("delete wiki page", deleted.error()));
  // An empty result means no live page had that slug, including one that was already deleted.
  if (!*deleted) return std::optional<std::string>();
  auto id = wiki::id_from_row(**deleted);
  if (!id) return fail(std::move(id).error());
  return std::optional<std::string>(std::move(*id));
}

Result<std::vector<WikiPageSummary>> list_page_summaries(Conn& c, std::string_view project_id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT slug, title, revision_number, updated_by, {} as updated_at FROM wiki_pages "
        "WHERE project_id = ? AND deleted_at IS NULL ORDER BY updated_at DESC",
        pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  return fetch_all_decoded(c, sql, {project_id}, "list wiki pages", wiki::page_summary_from_row);
}

Result<std::vector<wiki::PageTag>> list_project_page_tags(Conn& c, std::string_view project_id) {
  return fetch_all_decoded(
      c,
      "SELECT p.slug, t.name as tag_name FROM wiki_page_tags pt JOIN wiki_pages p ON p.id = pt.page_id "
      "JOIN wiki_tags t ON t.id = pt.tag_id WHERE p.project_id = ? AND p.deleted_at IS NULL ORDER BY p.slug, t.name",
      {project_id}, "list page tags for project", wiki::page_tag_from_row);
}

Result<std::vector<wiki::ExportRow>> export_pages(Conn& c, std::string_view project_id) {
  return fetch_all_decoded(c,
                           "SELECT slug, title, body FROM wiki_pages WHERE project_id = ? AND deleted_at IS NULL "
                           "ORDER BY slug",
                           {project_id}, "export wiki pages", wiki::export_row_from_row);
}

Result<std::vector<wiki::ExportRow>> export_pages_after(Conn& c, std::string_view project_id,
                                                        const std::optional<std::string>& after_slug,
                                                        std::size_t limit) {
  // Live slugs are unique within a project, so a batch that starts after the
  // last slug of the one before neither repeats nor skips a page.
  if (!after_slug) {
    return fetch_all_decoded(c,
                             fmt::format("SELECT slug, title, body FROM wiki_pages WHERE project_id = ? AND "
                                         "deleted_at IS NULL ORDER BY slug LIMIT {}",
                                         limit),
                             {project_id}, "export wiki pages", wiki::export_row_from_row);
  }
  return fetch_all_decoded(c,
                           fmt::format("SELECT slug, title, body FROM wiki_pages WHERE project_id = ? AND "
                                       "deleted_at IS NULL AND slug > ? ORDER BY slug LIMIT {}",
                                       limit),
                           {project_id, *after_slug}, "export wiki pages", wiki::export_row_from_row);
}

Result<std::vector<WikiRevisionSummary>> list_revisions(Conn& c, std::string_view page_id) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT revision_number, title, summary, created_by, {} as created_at FROM wiki_page_revisions "
        "WHERE page_id = ? ORDER BY revision_number DESC",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  return fetch_all_decoded(c, sql, {page_id}, "list wiki revisions", wiki::revision_summary_from_row);
}

Result<WikiRevision> get_revision(Conn& c, std::string_view page_id, std::int64_t revision) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, page_id, revision_number, title, body, summary, created_by, {} as created_at "
        "FROM wiki_page_revisions WHERE page_id = ? AND revision_number = ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  auto row = c.fetch_one(sql, {page_id, revision});
  if (!row) {
    if (row.error().kind == DbError::Kind::RowNotFound) {
      // The NotFound message carries the revision number, not the page.
      return fail(ApiError::not_found(fmt::format("wiki revision not found: {}", revision)));
    }
    return fail(database("get wiki revision", row.error()));
  }
  return wiki::revision_from_row(*row);
}

Result<std::vector<WikiTagCount>> list_tag_counts(Conn& c, std::string_view project_id) {
  return fetch_all_decoded(
      c,
      "SELECT t.name, COUNT(pt.page_id) as page_count FROM wiki_tags t JOIN wiki_page_tags pt ON pt.tag_id = t.id "
      "JOIN wiki_pages p ON p.id = pt.page_id WHERE p.project_id = ? AND p.deleted_at IS NULL "
      "GROUP BY t.id, t.name ORDER BY t.name",
      {project_id}, "list wiki tags", wiki::tag_count_from_row);
}

Result<std::vector<WikiSubscription>> list_subscriptions(Conn& c, std::string_view project_id,
                                                         std::string_view subscriber) {
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, project_id, subscriber, page_slug, tag_name, {} as created_at FROM wiki_subscriptions "
        "WHERE project_id = ? AND subscriber = ? ORDER BY created_at",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  return fetch_all_decoded(c, sql, {project_id, subscriber}, "list wiki subscriptions",
                           wiki::subscription_from_row);
}

Result<bool> insert_subscription(Conn& c, std::string_view id, std::string_view project_id,
                                 std::string_view subscriber, const std::optional<std::string>& page_slug,
                                 const std::optional<std::string>& tag_name) {
  // Any conflicting row makes the insert do nothing instead of failing. The result is true only if
  // a row was actually added.
  const char* sql = c.backend() == DbBackend::Sqlite
                        ? "INSERT OR IGNORE INTO wiki_subscriptions (id, project_id, subscriber, page_slug, tag_name) "
                          "VALUES (?, ?, ?, ?, ?)"
                        : "INSERT INTO wiki_subscriptions (id, project_id, subscriber, page_slug, tag_name) "
                          "VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING";
  auto inserted = c.execute(sql, {id, project_id, subscriber, page_slug, tag_name});
  if (!inserted) return fail(database("create wiki subscription", inserted.error()));
  return *inserted > 0;
}

Result<WikiSubscription> fetch_subscription(Conn& c, std::string_view project_id, std::string_view subscriber,
                                            const std::optional<std::string>& page_slug,
                                            const std::optional<std::string>& tag_name) {
  const std::string& by_page = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, project_id, subscriber, page_slug, tag_name, {} as created_at FROM wiki_subscriptions "
        "WHERE project_id = ? AND subscriber = ? AND page_slug = ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  const std::string& by_tag = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, project_id, subscriber, page_slug, tag_name, {} as created_at FROM wiki_subscriptions "
        "WHERE project_id = ? AND subscriber = ? AND tag_name = ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt));
  });
  // The lookup is by page_slug when it is set, and by tag_name otherwise. A missing row becomes a
  // database error here, not NotFound.
  auto row = page_slug ? c.fetch_one(by_page, {project_id, subscriber, *page_slug})
                       : c.fetch_one(by_tag, {project_id, subscriber, tag_name});
  if (!row) return fail(database("fetch wiki subscription", row.error()));
  auto subscription = wiki::subscription_from_row(*row);
  if (!subscription) {
    // A reader error is wrapped again, so its message gets the "fetch wiki subscription failed: "
    // prefix.
    return fail(ApiError::database(fmt::format("fetch wiki subscription failed: {}", subscription.error().message())));
  }
  return subscription;
}

Result<bool> delete_subscription(Conn& c, std::string_view project_id, std::string_view sub_id) {
  // An id that belongs to another project matches nothing and gives false.
  auto deleted = c.execute("DELETE FROM wiki_subscriptions WHERE id = ? AND project_id = ?", {sub_id, project_id});
  if (!deleted) return fail(database("delete wiki subscription", deleted.error()));
  return *deleted > 0;
}

Result<std::vector<WikiChange>> list_changes(Conn& c, std::string_view project_id, const ChangeFilter& filter) {
  const DbBackend backend = c.backend();
  // Only revisions of live pages are listed. created_at is qualified because both joined tables
  // have that column.
  std::string sql = fmt::format(
      "SELECT p.slug, r.title, r.revision_number, r.summary, r.created_by, {} as created_at "
      "FROM wiki_page_revisions r JOIN wiki_pages p ON p.id = r.page_id WHERE p.project_id = ? AND p.deleted_at IS NULL",
      qualified_created_at(backend, "r"));
  // Parameters are appended in the same order as the placeholders added to the statement text.
  std::vector<Param> params{project_id};
  std::string since;
  if (filter.since) {
    since = pool::timestamp_param(backend, *filter.since);
    // On SQLite both sides go through datetime() so they are compared in one text form. On
    // PostgreSQL the parameter is cast to timestamptz.
    sql += backend == DbBackend::Sqlite ? " AND datetime(r.created_at) >= datetime(?)"
                                        : " AND r.created_at >= ?::timestamptz";
    params.emplace_back(since);
  }
  if (filter.execution_id) {
    // Keeps only revisions whose creator is one of that execution's session ids.
    sql += " AND r.created_by IN (SELECT id FROM sessions WHERE execution_id = ?)";
    params.emplace_back(*filter.execution_id);
  }
  // Newest first, and the higher revision number first when times are equal. filter.limit is
  // written into the statement text.
  sql += fmt::format(" ORDER BY r.created_at DESC, r.revision_number DESC LIMIT {}", filter.limit);
  auto rows = c.fetch_all(sql, params);
  if (!rows) return fail(database("list wiki changes", rows.error()));
  return decode::all(*rows, wiki::change_from_row);
}

}  // namespace scheduler::db::wiki_ops
