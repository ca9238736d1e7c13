#include "db/wiki.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"
#include "support/trim.hpp"
#include "support/uuid.hpp"

namespace scheduler::db::wiki {

namespace {

// Trimmed, non-empty names, each kept once (byte-exact), in order of first appearance.
std::vector<std::string> normalise_tags(std::span<const std::string> tags) {
  std::vector<std::string> out;
  for (const std::string& tag : tags) {
    std::string_view name = support::trim_unicode_space(tag);
    if (name.empty()) continue;
    if (std::ranges::find(out, name) == out.end()) out.emplace_back(name);
  }
  return out;
}

const std::string& page_select(DbBackend backend, bool by_slug) {
  auto build = [](DbBackend b, bool with_slug) {
    return fmt::format(
        "SELECT id, project_id, slug, title, body, revision_number, created_by, updated_by, {} as created_at, "
        "{} as updated_at FROM wiki_pages WHERE project_id = ?{} AND deleted_at IS NULL",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt),
        with_slug ? " AND slug = ?" : "");
  };
  if (by_slug) return decode::per_backend(backend, [&](DbBackend b) { return build(b, true); });
  return decode::per_backend(backend, [&](DbBackend b) { return build(b, false); });
}

}  // namespace

Result<WikiPage> page_from_row(const Row& row) {
  auto id = decode::text(row, "id");
  if (!id) return fail(id.error());
  auto project_id = decode::text(row, "project_id");
  if (!project_id) return fail(project_id.error());
  auto slug = decode::text(row, "slug");
  if (!slug) return fail(slug.error());
  auto title = decode::text(row, "title");
  if (!title) return fail(title.error());
  auto body = decode::text(row, "body");
  if (!body) return fail(body.error());
  auto revision_number = decode::i64(row, "revision_number");
  if (!revision_number) return fail(revision_number.error());
  auto created_by = decode::opt_text(row, "created_by");
  if (!created_by) return fail(created_by.error());
  auto updated_by = decode::opt_text(row, "updated_by");
  if (!updated_by) return fail(updated_by.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  auto updated_at = helpers::parse_timestamp(row, "updated_at");
  if (!updated_at) return fail(updated_at.error());
  return WikiPage{
      .id = std::move(*id),
      .project_id = std::move(*project_id),
      .slug = std::move(*slug),
      .title = std::move(*title),
      .body = std::move(*body),
      .revision_number = *revision_number,
      .created_by = std::move(*created_by),
      .updated_by = std::move(*updated_by),
      .created_at = *created_at,
      .updated_at = *updated_at,
  };
}

Result<WikiRevision> revision_from_row(const Row& row) {
  auto id = decode::text(row, "id");
  if (!id) return fail(id.error());
  auto page_id = decode::text(row, "page_id");
  if (!page_id) return fail(page_id.error());
  auto revision_number = decode::i64(row, "revision_number");
  if (!revision_number) return fail(revision_number.error());
  auto title = decode::text(row, "title");
  if (!title) return fail(title.error());
  auto body = decode::text(row, "body");
  if (!body) return fail(body.error());
  auto summary = decode::opt_text(row, "summary");
  if (!summary) return fail(summary.error());
  auto created_by = decode::opt_text(row, "created_by");
  if (!created_by) return fail(created_by.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  return WikiRevision{
      .id = std::move(*id),
      .page_id = std::move(*page_id),
      .revision_number = *revision_number,
      .title = std::move(*title),
      .body = std::move(*body),
      .summary = std::move(*summary),
      .created_by = std::move(*created_by),
      .created_at = *created_at,
  };
}

Result<WikiRevisionSummary> revision_summary_from_row(const Row& row) {
  auto revision_number = decode::i64(row, "revision_number");
  if (!revision_number) return fail(revision_number.error());
  auto title = decode::text(row, "title");
  if (!title) return fail(title.error());
  auto summary = decode::opt_text(row, "summary");
  if (!summary) return fail(summary.error());
  auto created_by = decode::opt_text(row, "created_by");
  if (!created_by) return fail(created_by.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  return WikiRevisionSummary{
      .revision_number = *revision_number,
      .title = std::move(*title),
      .summary = std::move(*summary),
      .created_by = std::move(*created_by),
      .created_at = *created_at,
  };
}

Result<WikiPageSummary> page_summary_from_row(const Row& row) {
  auto slug = decode::text(row, "slug");
  if (!slug) return fail(slug.error());
  auto title = decode::text(row, "title");
  if (!title) return fail(title.error());
  auto revision_number = decode::i64(row, "revision_number");
  if (!revision_number) return fail(revision_number.error());
  auto updated_by = decode::opt_text(row, "updated_by");
  if (!updated_by) return fail(updated_by.error());
  auto updated_at = helpers::parse_timestamp(row, "updated_at");
  if (!updated_at) return fail(updated_at.error());
  return WikiPageSummary{
      .slug = std::move(*slug),
      .title = std::move(*title),
      .revision_number = *revision_number,
      .updated_by = std::move(*updated_by),
      .updated_at = *updated_at,
  };
}

Result<WikiChange> change_from_row(const Row& row) {
  auto slug = decode::text(row, "slug");
  if (!slug) return fail(slug.error());
  auto title = decode::text(row, "title");
  if (!title) return fail(title.error());
  auto revision_number = decode::i64(row, "revision_number");
  if (!revision_number) return fail(revision_number.error());
  auto summary = decode::opt_text(row, "summary");
  if (!summary) return fail(summary.error());
  auto created_by = decode::opt_text(row, "created_by");
  if (!created_by) return fail(created_by.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  return WikiChange{
      .slug = std::move(*slug),
      .title = std::move(*title),
      .revision_number = *revision_number,
      .summary = std::move(*summary),
      .created_by = std::move(*created_by),
      .created_at = *created_at,
  };
}

Result<WikiSubscription> subscription_from_row(const Row& row) {
  auto id = decode::text(row, "id");
  if (!id) return fail(id.error());
  auto project_id = decode::text(row, "project_id");
  if (!project_id) return fail(project_id.error());
  auto subscriber = decode::text(row, "subscriber");
  if (!subscriber) return fail(subscriber.error());
  auto page_slug = decode::opt_text(row, "page_slug");
  if (!page_slug) return fail(page_slug.error());
  auto tag_name = decode::opt_text(row, "tag_name");
  if (!tag_name) return fail(tag_name.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  return WikiSubscription{
      .id = std::move(*id),
      .project_id = std::move(*project_id),
      .subscriber = std::move(*subscriber),
      .page_slug = std::move(*page_slug),
      .tag_name = std::move(*tag_name),
      .created_at = *created_at,
  };
}

Result<WikiTagCount> tag_count_from_row(const Row& row) {
  auto name = decode::text(row, "name");
  if (!name) return fail(name.error());
  auto page_count = decode::i64(row, "page_count");
  if (!page_count) return fail(page_count.error());
  return WikiTagCount{.name = std::move(*name), .page_count = *page_count};
}

Result<std::string> tag_name_from_row(const Row& row) { return decode::text(row, "name"); }

Result<PageTag> page_tag_from_row(const Row& row) {
  auto slug = decode::text(row, "slug");
  if (!slug) return fail(slug.error());
  auto tag_name = decode::text(row, "tag_name");
  if (!tag_name) return fail(tag_name.error());
  return PageTag{.slug = std::move(*slug), .tag_name = std::move(*tag_name)};
}

Result<ExportRow> export_row_from_row(const Row& row) {
  auto slug = decode::text(row, "slug");
  if (!slug) return fail(slug.error());
  auto title = decode::text(row, "title");
  if (!title) return fail(title.error());
  auto body = decode::text(row, "body");
  if (!body) return fail(body.error());
  return ExportRow{.slug = std::move(*slug), .title = std::move(*title), .body = std::move(*body)};
}

Result<std::string> id_from_row(const Row& row) { return decode::text(row, "id"); }

Result<std::string> project_id_from_row(const Row& row) { return decode::text(row, "project_id"); }

Result<WikiPage> get_page(Conn& c, std::string_view project_id, std::string_view slug) {
  auto row = c.fetch_one(page_select(c.backend(), /*by_slug=*/true), {project_id, slug});
  if (!row) {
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
  const char* insert_tag = sqlite ? "INSERT OR IGNORE INTO wiki_tags (id, name) VALUES (?, ?)"
                                  : "INSERT INTO wiki_tags (id, name) VALUES (?, ?) ON CONFLICT (name) DO NOTHING";
  const char* link_tag = sqlite ? "INSERT OR IGNORE INTO wiki_page_tags (page_id, tag_id) VALUES (?, ?)"
                                : "INSERT INTO wiki_page_tags (page_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING";

  const std::vector<std::string> names = normalise_tags(tags);

  auto deleted = tx.execute("DELETE FROM wiki_page_tags WHERE page_id = ?", {page_id});
  if (!deleted) return fail(ApiError::database("delete wiki page tags failed: " + deleted.error().message));

  for (const std::string& name : names) {
    // A fresh id for every name; the insert ignores it when the tag exists.
    const std::string candidate_id = support::new_uuid_v4();
    auto inserted = tx.execute(insert_tag, {candidate_id, name});
    if (!inserted) return fail(ApiError::database("insert wiki tag failed: " + inserted.error().message));

    auto row = tx.fetch_one("SELECT id FROM wiki_tags WHERE name = ?", {name});
    if (!row) return fail(ApiError::database("select wiki tag failed: " + row.error().message));
    auto tag_id = row->text("id");
    if (!tag_id) return fail(ApiError::database("select wiki tag failed: " + tag_id.error().message));

    auto linked = tx.execute(link_tag, {page_id, *tag_id});
    if (!linked) return fail(ApiError::database("add wiki page tag failed: " + linked.error().message));
  }
  return {};
}

Result<std::vector<std::string>> list_project_ids_with_pages(Conn& c) {
  auto rows = c.fetch_all("SELECT DISTINCT project_id FROM wiki_pages WHERE deleted_at IS NULL");
  if (!rows) return fail(ApiError::database("query projects with wiki pages failed: " + rows.error().message));
  return decode::all(*rows, project_id_from_row);
}

Result<std::vector<WikiPage>> list_pages_for_indexing(Conn& c, std::string_view project_id) {
  auto rows = c.fetch_all(page_select(c.backend(), /*by_slug=*/false), {project_id});
  if (!rows) return fail(ApiError::database("list wiki pages for indexing failed: " + rows.error().message));
  return decode::all(*rows, page_from_row);
}

}  // namespace scheduler::db::wiki
