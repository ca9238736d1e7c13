#pragma once

// The wiki API's own statements: page writes (create, archive, conditional
// update, soft delete), the listings of the read routes, subscriptions and the
// change feed. Rows are decoded with the readers of db/wiki.hpp. Every read
// joins on live pages (deleted_at IS NULL), so a deleted page's revisions, tag
// links and feed items stay stored but are never listed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/wiki.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::wiki_ops {

// ---- Page writes, on the caller's transaction.

enum class InsertOutcome { Inserted, SlugTaken };

// A new page at revision 1; created_by and updated_by are both `author`.
// A live page of the same slug (the unique index over live pages) is SlugTaken;
// another failure Database "create wiki page failed: {}".
Result<InsertOutcome> insert_page(Conn& tx, std::string_view id, std::string_view project_id, std::string_view slug,
                                  std::string_view title, std::string_view body,
                                  const std::optional<std::string>& author);

// The id of the live page with this slug, if any. A failed read is Database
// "{failure} failed: {}".
Result<std::optional<std::string>> live_page_id(Conn& c, std::string_view project_id, std::string_view slug,
                                                std::string_view failure);

enum class ArchiveOutcome {
  Archived,
  NotAtRevision,  // the live page is not at `revision` (or is gone): nothing written
  Collision,      // another save archived `revision` first
};

// Copies the live page's current version into the archive when it is at
// `revision`, with this save's summary and author and the current time.
// Database "archive wiki page revision failed: {}" otherwise.
Result<ArchiveOutcome> archive_current(Conn& tx, std::string_view archive_id,
                                       const std::optional<std::string>& summary,
                                       const std::optional<std::string>& author, std::string_view project_id,
                                       std::string_view slug, std::int64_t revision);

// Replaces title and body of the live page when it is still at `revision`,
// raising the revision by one; false when no row matched. Database "update
// wiki page failed: {}".
Result<bool> update_page(Conn& tx, std::string_view title, std::string_view body,
                         const std::optional<std::string>& author, std::string_view project_id, std::string_view slug,
                         std::int64_t revision);

// Soft-deletes the live page and names the page it marked; none when there
// was no live page. Database "delete wiki page failed: {}".
Result<std::optional<std::string>> soft_delete_page(Conn& c, std::string_view project_id, std::string_view slug);

// ---- Reads.

// The project's live pages, most recently updated first. Database "list wiki
// pages failed: {}".
Result<std::vector<WikiPageSummary>> list_page_summaries(Conn& c, std::string_view project_id);

// Every (slug, tag) link of the project's live pages, by slug then tag name.
// Database "list page tags for project failed: {}".
Result<std::vector<wiki::PageTag>> list_project_page_tags(Conn& c, std::string_view project_id);

// Slug, title and body of every live page, by slug. Database "export wiki
// pages failed: {}".
Result<std::vector<wiki::ExportRow>> export_pages(Conn& c, std::string_view project_id);

// The next at most `limit` live pages by slug after `after_slug` (from the
// first page when absent), for an export read a batch at a time. Database
// "export wiki pages failed: {}".
Result<std::vector<wiki::ExportRow>> export_pages_after(Conn& c, std::string_view project_id,
                                                        const std::optional<std::string>& after_slug,
                                                        std::size_t limit);

// A page's archived versions, highest revision first. Database "list wiki
// revisions failed: {}".
Result<std::vector<WikiRevisionSummary>> list_revisions(Conn& c, std::string_view page_id);

// One archived version. NotFound "wiki revision not found: {revision}";
// Database "get wiki revision failed: {}".
Result<WikiRevision> get_revision(Conn& c, std::string_view page_id, std::int64_t revision);

// The tags of the project's live pages with how many carry each, by name.
// Database "list wiki tags failed: {}".
Result<std::vector<WikiTagCount>> list_tag_counts(Conn& c, std::string_view project_id);

// ---- Subscriptions.

// A subscriber's subscriptions in the project, oldest first. Database "list
// wiki subscriptions failed: {}".
Result<std::vector<WikiSubscription>> list_subscriptions(Conn& c, std::string_view project_id,
                                                         std::string_view subscriber);

// Inserts unless the same subscription exists; true when a row was inserted.
// Exactly one of `page_slug` and `tag_name` is given. Database "create wiki
// subscription failed: {}".
Result<bool> insert_subscription(Conn& c, std::string_view id, std::string_view project_id,
                                 std::string_view subscriber, const std::optional<std::string>& page_slug,
                                 const std::optional<std::string>& tag_name);

// The stored subscription of a subscriber to a page slug (or, when `page_slug`
// is empty, to `tag_name`). Any failure, no row included: Database "fetch wiki
// subscription failed: {}".
Result<WikiSubscription> fetch_subscription(Conn& c, std::string_view project_id, std::string_view subscriber,
                                            const std::optional<std::string>& page_slug,
                                            const std::optional<std::string>& tag_name);

// True when the subscription existed in this project and is now gone.
// Database "delete wiki subscription failed: {}".
Result<bool> delete_subscription(Conn& c, std::string_view project_id, std::string_view sub_id);

// ---- Change feed.

struct ChangeFilter {
  std::optional<support::UtcTime> since;    // updates from this instant on
  std::optional<std::string> execution_id;  // only updates by this execution's sessions
  std::int64_t limit = 100;                 // REQUIRES: 0..1000
};

// The archived revisions of the project's live pages (each stands for the
// update that superseded it), newest update first, ties by revision number
// descending. Database "list wiki changes failed: {}".
Result<std::vector<WikiChange>> list_changes(Conn& c, std::string_view project_id, const ChangeFilter& filter);

}  // namespace scheduler::db::wiki_ops
