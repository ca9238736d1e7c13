#pragma once

// Wiki storage: the row records of the wiki tables with their readers, reading one
// live page, a page's tags (list and replace), and the two listings that rebuild the
// full-text index at start-up. The wiki API issues its other statements itself and
// decodes their rows with the readers here.
//
// Tags are global: one wiki_tags row per distinct name across all projects; a
// page's tags are wiki_page_tags links to those rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::wiki {

// One row of wiki_pages (reads by key only see live ones).
struct WikiPage {
  std::string id;
  std::string project_id;
  std::string slug;
  std::string title;
  std::string body;
  std::int64_t revision_number = 0;
  std::optional<std::string> created_by;
  std::optional<std::string> updated_by;
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
};

// One archived version of a page (wiki_page_revisions).
struct WikiRevision {
  std::string id;
  std::string page_id;
  std::int64_t revision_number = 0;
  std::string title;
  std::string body;
  std::optional<std::string> summary;
  std::optional<std::string> created_by;
  support::UtcTime created_at{};
};

// An item of a page's revision list.
struct WikiRevisionSummary {
  std::int64_t revision_number = 0;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> created_by;
  support::UtcTime created_at{};
};

// An item of a project's page list.
struct WikiPageSummary {
  std::string slug;
  std::string title;
  std::int64_t revision_number = 0;
  std::optional<std::string> updated_by;
  support::UtcTime updated_at{};
};

// An item of a project's change feed: the page's slug with the archived
// revision's columns; `created_at` is when the revision was archived.
struct WikiChange {
  std::string slug;
  std::string title;
  std::int64_t revision_number = 0;
  std::optional<std::string> summary;
  std::optional<std::string> created_by;
  support::UtcTime created_at{};
};

// One row of wiki_subscriptions; exactly one of page_slug and tag_name is set.
struct WikiSubscription {
  std::string id;
  std::string project_id;
  std::string subscriber;
  std::optional<std::string> page_slug;
  std::optional<std::string> tag_name;
  support::UtcTime created_at{};
};

// A tag with the number of the project's live pages that carry it.
struct WikiTagCount {
  std::string name;
  std::int64_t page_count = 0;
};

// A (page slug, tag name) pair of the page list's tag statement.
struct PageTag {
  std::string slug;
  std::string tag_name;
};

// A page as the export writes it.
struct ExportRow {
  std::string slug;
  std::string title;
  std::string body;
};

// Row readers: one row in, one value out. A timestamp that does not parse gives
// ApiError::Database "parse {column} failed: {reason}"; a column that cannot be
// read as its type gives ApiError::Database as well, never a partial record.
Result<WikiPage> page_from_row(const Row& row);
Result<WikiRevision> revision_from_row(const Row& row);
Result<WikiRevisionSummary> revision_summary_from_row(const Row& row);
Result<WikiPageSummary> page_summary_from_row(const Row& row);
Result<WikiChange> change_from_row(const Row& row);
Result<WikiSubscription> subscription_from_row(const Row& row);
Result<WikiTagCount> tag_count_from_row(const Row& row);
Result<std::string> tag_name_from_row(const Row& row);
Result<PageTag> page_tag_from_row(const Row& row);
Result<ExportRow> export_row_from_row(const Row& row);
Result<std::string> id_from_row(const Row& row);
Result<std::string> project_id_from_row(const Row& row);

// The live page of a project by its exact slug (neither trimmed nor lower-cased).
// NotFound "wiki page not found: {slug}"; Database "get wiki page failed: {}".
Result<WikiPage> get_page(Conn& c, std::string_view project_id, std::string_view slug);

// A page's tag names in ascending order, whether the page is live or not.
// Database "list wiki page tags failed: {}".
Result<std::vector<std::string>> list_page_tags(Conn& c, std::string_view page_id);

// Replaces a page's tags. Names are trimmed of Unicode white space, empty ones
// dropped and exact duplicates dropped (letter case is kept: "Go" and "go" are
// two tags); missing wiki_tags rows are created, tag rows are never deleted.
// Names are created and linked in ascending byte order whatever order the
// caller gives, so concurrent saves sharing new names cannot deadlock.
// REQUIRES: `tx` is the connection of the caller's open transaction, used by no
// one else meanwhile. On failure the statements already run stay in that
// transaction; the caller rolls back by not committing.
Result<void> set_page_tags(Conn& tx, std::string_view page_id, std::span<const std::string> tags);

// The projects that have at least one live page, in no particular order.
// Database "query projects with wiki pages failed: {}".
Result<std::vector<std::string>> list_project_ids_with_pages(Conn& c);

// Every live page of a project, in full, in no particular order.
// Database "list wiki pages for indexing failed: {}", or the first reader error.
Result<std::vector<WikiPage>> list_pages_for_indexing(Conn& c, std::string_view project_id);

}  // namespace scheduler::db::wiki

namespace scheduler::db {
using wiki::WikiChange;
using wiki::WikiPage;
using wiki::WikiPageSummary;
using wiki::WikiRevision;
using wiki::WikiRevisionSummary;
using wiki::WikiSubscription;
using wiki::WikiTagCount;
}  // namespace scheduler::db
