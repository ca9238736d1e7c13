/*
 * Turns rows of the wiki tables into records and runs the few statements wiki storage owns: a
 * live-page lookup, a page's tag list, tag replacement, and the two listings used for indexing.
 * Each reader fills a record through decode::Reader, which reads the named columns and reports any
 * failure from finish. Page queries get their text from page_select, which builds it per backend
 * through decode::per_backend so timestamps are read by each backend's expression. set_page_tags
 * runs on the caller's transaction connection. For each normalised name it inserts the tag or
 * keeps the existing one, reads back the tag's id, and links it to the page.
 */
#include "db/wiki.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "support/trim.hpp"
#include "support/uuid.hpp"

namespace scheduler::db::wiki {

namespace {

// Trimmed, non-empty names, each kept once (byte-exact), in ascending byte
// order. Every save creates and links its tags in this one order: saves that
// introduce the same new names at once then wait on each other's inserts in
// a line, never in a circle (which PostgreSQL ends by failing one of them).
std::vector<std::string> normalise_tags(std::span<const std::string> tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const std::string& tag : tags) {
    // The trimmed view points into `tag`; emplace_back turns it into a string of its own.
    std::string_view name = support::trim_unicode_space(tag);
    if (!name.empty()) out.emplace_back(name);
  }
  // Sorting puts equal names next to each other, which ranges::unique needs. Example: {" go ",
  // "Go", "go", ""} trims to "go", "Go", "go" (the empty name is dropped) and sorts to "Go", "go",
  // "go", because upper-case bytes come first.
  std::ranges::sort(out);
  // unique moves the repeats to the tail and returns that tail; erase then removes it, leaving
  // "Go", "go".
  const auto repeated = std::ranges::unique(out);
  out.erase(repeated.begin(), repeated.end());
  return out;
}

const std::string& page_select(DbBackend backend, bool by_slug) {
  auto build = [](DbBackend b, bool with_slug) {
    // The WHERE clause binds project_id first and, in the slug variant, slug second. Callers pass
    // their parameters in that order. Both timestamps are aliased back to their column names, so
    // page_from_row reads the same names on either backend.
    return fmt::format(
        "SELECT id, project_id, slug, title, body, revision_number, created_by, updated_by, {} as created_at, "
        "{} as updated_at FROM wiki_pages WHERE project_id = ?{} AND deleted_at IS NULL",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt),
        with_slug ? " AND slug = ?" : "");
  };
  // The text is returned by reference, so decode::per_backend must hold it beyond this call.
  if (by_slug) return decode::per_backend(backend, [&](DbBackend b) { return build(b, true); });
  return decode::per_backend(backend, [&](DbBackend b) { return build(b, false); });
}

}  // namespace

Result<WikiPage> page_from_row(const Row& row) {
  WikiPage page;
  decode::Reader read(row);
  read("id", page.id);
  read("project_id", page.project_id);
  read("slug", page.slug);
  read("title", page.title);
  read("body", page.body);
  read("revision_number", page.revision_number);
  read("created_by", page.created_by);
  read("updated_by", page.updated_by);
  read("created_at", page.created_at);
  read("updated_at", page.updated_at);
  // finish returns the page only if every read above succeeded; otherwise it returns the first
  // column error.
  return read.finish(std::move(page));
}

Result<WikiRevision> revision_from_row(const Row& row) {
  WikiRevision revision;
  decode::Reader read(row);
  read("id", revision.id);
  read("page_id", revision.page_id);
  read("revision_number", revision.revision_number);
  read("title", revision.title);
  read("body", revision.body);
  read("summary", revision.summary);
  read("created_by", revision.created_by);
  read("created_at", revision.created_at);
  return read.finish(std::move(revision));
}

Result<WikiRevisionSummary> revision_summary_from_row(const Row& row) {
  WikiRevisionSummary summary;
  decode::Reader read(row);
  read("revision_number", summary.revision_number);
  read("title", summary.title);
  read("summary", summary.summary);
  read("created_by", summary.created_by);
  read("created_at", summary.created_at);
  return read.finish(std::move(summary));
}

Result<WikiPageSummary> page_summary_from_row(const Row& row) {
  WikiPageSummary summary;
  decode::Reader read(row);
  read("slug", summary.slug);
  read("title", summary.title);
  read("revision_number", summary.revision_number);
  read("updated_by", summary.updated_by);
  read("updated_at", summary.updated_at);
  return read.finish(std::move(summary));
}

Result<WikiChange> change_from_row(const Row& row) {
  WikiChange change;
  decode::Reader read(row);
  read("slug", change.slug);
  read("title", change.title);
  read("revision_number", change.revision_number);
  read("summary", change.summary);
  read("created_by", change.created_by);
  read("created_at", change.created_at);
  return read.finish(std::move(change));
}

Result<WikiSubscription> subscription_from_row(const Row& row) {
  WikiSubscription subscription;
  decode::Reader read(row);
  read("id", subscription.id);
  read("project_id", subscription.project_id);
  read("subscriber", subscription.subscriber);
  read("page_slug", subscription.page_slug);
  read("tag_name", subscription.tag_name);
  read("created_at", subscription.created_at);
  return read.finish(std::move(subscription));
}

Result<WikiTagCount> tag_count_from_row(const Row& row) {
  WikiTagCount count;
  decode::Reader read(row);
  read("name", count.name);
  read("page_count", count.page_count);
  return read.finish(std::move(count));
}

// Reads the `name` column that list_page_tags selects as t.name.
Result<std::string> tag_name_from_row(const Row& row) { return decode::text(row, "name"); }

Result<PageTag> page_tag_from_row(const Row& row) {
  PageTag tag;
  decode::Reader read(row);
  read("slug", tag.slug);
  read("tag_name", tag.tag_name);
  return read.finish(std::move(tag));
}

Result<ExportRow> export_row_from_row(const Row& row) {
  ExportRow page;
  decode::Reader read(row);
  read("slug", page.slug);
  read("title", page.title);
  read("body", page.body);
  return read.finish(std::move(page));
}

// Reads the `id` column of a single-column row, such as those from wiki_ops' live_page_id and
// soft_delete_page.
Result<std::string> id_from_row(const Row& row) { return decode::text(row, "id"); }

// Matches the single DISTINCT project_id column of list_project_ids_with_pages.
Result<std::string> project_id_from_row(const Row& row) { return decode::text(row, "project_id"); }

Result<WikiPage> get_page(Conn& c, std::string_view project_id, std::string_view slug) {
  // The parameter order follows page_select's placeholders: project_id, then slug.
  auto row = c.fetch_one(page_select(c.backend(), /*by_slug=*/true), {project_id, slug});
  if (!row) {
    // Only a missing row becomes NotFound; any other fetch error is reported as a database
    // failure.
    if (row.error().kind == DbError::Kind::RowNotFound) {
      return fail(ApiError::not_found(fmt::format("wiki page not found: {}", slug)));
    }
    return fail(ApiError::database("get wiki page failed: " + row.error().message));
  }
  return page_from_row(*row);
}

Result<std::vector<std::string>> list_page_tags(Conn& c, std::string_view page_id) {
  auto rows = c.fetch_all(
      "SELECT t.name FROM wiki_tags t JOIN wiki_page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = ? ORDER BY t.name",
      {page_id});
  if (!rows) return fail(ApiError::database("list wiki page tags failed: " + rows.error().message));
  return decode::all(*rows, tag_name_from_row);
}

Result<void> set_page_tags(Conn& tx, std::string_view page_id, std::span<const std::string> tags) {
  const bool sqlite = tx.backend() == DbBackend::Sqlite;
  // Both forms insert the tag unless its name already exists. The PostgreSQL form's ON CONFLICT
  // (name) needs a unique constraint on name.
  const char* insert_tag = sqlite ? "INSERT OR IGNORE INTO wiki_tags (id, name) VALUES (?, ?)"
                                  : "INSERT INTO wiki_tags (id, name) VALUES (?, ?) ON CONFLICT (name) DO NOTHING";
  // Re-linking a page to a tag it already has is ignored on either backend.
  const char* link_tag = sqlite ? "INSERT OR IGNORE INTO wiki_page_tags (page_id, tag_id) VALUES (?, ?)"
                                : "INSERT INTO wiki_page_tags (page_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING";

  // Names are normalised before anything is written, so the inserts below always run in ascending
  // byte order.
  const std::vector<std::string> names = normalise_tags(tags);

  // All of the page's links are removed first. Names missing from the new list end up unlinked,
  // and an empty list leaves the page with no tags.
  auto deleted = tx.execute("DELETE FROM wiki_page_tags WHERE page_id = ?", {page_id});
  if (!deleted) return fail(ApiError::database("delete wiki page tags failed: " + deleted.error().message));

  for (const std::string& name : names) {
    // A fresh id for every name; the insert ignores it when the tag exists.
    const std::string candidate_id = support::new_uuid_v4();
    auto inserted = tx.execute(insert_tag, {candidate_id, name});
    if (!inserted) return fail(ApiError::database("insert wiki tag failed: " + inserted.error().message));

    // The id is read back by name because the insert may have been ignored, so candidate_id need
    // not be the stored id.
    auto row = tx.fetch_one("SELECT id FROM wiki_tags WHERE name = ?", {name});
    if (!row) return fail(ApiError::database("select wiki tag failed: " + row.error().message));
    // The select can succeed while its `id` column still fails to read as text; that case is
    // reported under the same message.
    auto tag_id = row->text("id");
    if (!tag_id) return fail(ApiError::database("select wiki tag failed: " + tag_id.error().message));

    auto linked = tx.execute(link_tag, {page_id, *tag_id});
    if (!linked) return fail(ApiError::database("add wiki page tag failed: " + linked.error().message));
  }
  return {};
}

Result<std::vector<std::string>> list_project_ids_with_pages(Conn& c) {
  // DISTINCT gives one entry per project however many live pages it has.
  auto rows = c.fetch_all("SELECT DISTINCT project_id FROM wiki_pages WHERE deleted_at IS NULL");
  if (!rows) return fail(ApiError::database("query projects with wiki pages failed: " + rows.error().message));
  return decode::all(*rows, project_id_from_row);
}

Result<std::vector<WikiPage>> list_pages_for_indexing(Conn& c, std::string_view project_id) {
  // The variant without a slug binds only project_id.
  auto rows = c.fetch_all(page_select(c.backend(), /*by_slug=*/false), {project_id});
  if (!rows) return fail(ApiError::database("list wiki pages for indexing failed: " + rows.error().message));
  return decode::all(*rows, page_from_row);
}

}  // namespace scheduler::db::wiki
