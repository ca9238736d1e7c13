/*
 * HTTP handlers for a project's wiki: listing and searching pages, reading pages and revisions,
 * deleting pages, tag counts, subscriptions, a change feed and a full export. Each handler decodes
 * its path, query or body first and answers a decode error before any database work. It then runs
 * one closure through state.db.run that starts with require_project, converts the rows into
 * response records and turns a failure into its ApiError response. Full-text search and index
 * removal go through state.search on a blocking thread, outside the database closure. router()
 * binds every handler under the project's wiki base path.
 */
#include "api/wiki.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/projects.hpp"
#include "db/wiki.hpp"
#include "db/wiki_ops.hpp"
#include "search/wiki_search.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/trim.hpp"
#include "support/uuid.hpp"

namespace scheduler::api::wiki {

namespace asio = boost::asio;

namespace {

// Log target for the warnings and errors below.
constexpr std::string_view kTarget = "scheduler::api::wiki";
// Most search hits one listing query asks the index for.
constexpr std::size_t kSearchLimit = 100;
constexpr std::int64_t kDefaultChangeLimit = 100;
constexpr std::int64_t kMaxChangeLimit = 1000;

// Shared tail of the read handlers: an error carried out of the database closure becomes its own
// status, anything else becomes JSON with the given status.
template <class T>
app::Response answer(int status, const Result<T>& result) {
  if (!result) return app::into_response(result.error());
  return app::Response::json(status, to_json_text(*result));
}

// Only an existence check: a missing or soft-deleted project is NotFound.
Result<void> require_project(db::Conn& c, std::string_view project_id) {
  // The fetched project row is dropped; only its error is passed on.
  if (auto project = db::projects::get_by_id(c, project_id); !project) return fail(std::move(project).error());
  return {};
}

// Moves each row into the converter after reserving the full size; Out is named at the call
// because it cannot be deduced from Convert.
template <class Out, class In, class Convert>
std::vector<Out> convert_all(std::vector<In>&& rows, Convert convert) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(convert(std::move(row)));
  return out;
}

// Hands each summary the tags of its slug. The rows come sorted by slug and
// name, so each list is in name order; a slug listed twice (a stale search
// hit of a deleted page) gets its tags once.
void attach_tags(std::vector<WikiPageSummary>& summaries, std::vector<db::wiki::PageTag>&& links) {
  std::unordered_map<std::string, std::vector<std::string>> by_slug;
  for (auto& link : links) by_slug[std::move(link.slug)].push_back(std::move(link.tag_name));
  for (auto& summary : summaries) {
    auto it = by_slug.find(summary.slug);
    if (it == by_slug.end()) continue;
    // The list is moved out rather than copied, since each slug's tags are needed once.
    summary.tags = std::move(it->second);
    // Erasing the used entry means a second summary of the same slug finds nothing and keeps its
    // empty tags.
    by_slug.erase(it);
  }
}

WikiPageSummary summary_from_row(db::WikiPageSummary row) {
  return WikiPageSummary{
      .slug = std::move(row.slug),
      .title = std::move(row.title),
      .revision_number = row.revision_number,
      .updated_by = std::move(row.updated_by),
      .updated_at = format_timestamp(row.updated_at),
      .score = std::nullopt,
      .tags = {},
  };
}

// A hit already carries its timestamp as text and a relevance score; rows from the database get
// their timestamp formatted and no score.
WikiPageSummary summary_from_hit(search::SearchHit hit) {
  return WikiPageSummary{
      .slug = std::move(hit.slug),
      .title = std::move(hit.title),
      .revision_number = hit.revision_number,
      .updated_by = std::move(hit.updated_by),
      .updated_at = std::move(hit.updated_at),
      .score = hit.score,
      .tags = {},
  };
}

// The limit of the change feed: 100 when absent, else clamped to 0..1000.
std::int64_t change_limit(const std::optional<std::int64_t>& limit) {
  if (!limit) return kDefaultChangeLimit;
  // For example, -5 gives 0, 37 gives 37 and 2500 gives 1000.
  if (*limit <= 0) return 0;
  return *limit >= kMaxChangeLimit ? kMaxChangeLimit : *limit;
}

// Pages read and written at a time by an export.
constexpr std::size_t kExportBatch = 64;

// The JSON text of a batch of exported pages: the list's "[" before the first
// batch, a "," before every later one that has pages.
std::string export_chunk(std::vector<db::wiki::ExportRow>&& rows, bool opening) {
  support::JsonWriter w;
  for (auto& row : rows) {
    write_json(w, WikiExportPage{.slug = std::move(row.slug), .title = std::move(row.title), .body = std::move(row.body)});
  }
  // rows.empty() still gives the batch size because only the elements were moved from. An empty
  // first batch yields "[", so once the caller appends "]" an empty wiki exports "[]".
  if (rows.empty()) return opening ? "[" : "";
  return (opening ? "[" : ",") + std::move(w).take();
}

// The trimmed text when anything is left, else nothing.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = support::trim_unicode_space(*text);
  // Whitespace-only text counts as absent: q="   " lists every page, and a blank page_slug or
  // tag_name counts as not given.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

asio::awaitable<app::Response> list_pages(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiProjectPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto query = app::decode::decode_query<ListPagesQuery>(request.query());
  if (!query) co_return query.error().to_response();
  // A blank q falls back to the plain listing.
  const std::optional<std::string> q = trimmed_or_none(query->q);

  struct Listing {
    std::vector<WikiPageSummary> summaries;
    std::vector<db::wiki::PageTag> links;
  };
  // With a query only the tag links come from the database; the hits carry
  // everything else.
  auto listing = co_await state.db.run([&](db::Conn& c) -> Result<Listing> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    Listing out;
    // Without a query the summaries come from the database, in whatever order list_page_summaries
    // returns them.
    if (!q) {
      auto rows = db::wiki_ops::list_page_summaries(c, path->project_id);
      if (!rows) return fail(std::move(rows).error());
      out.summaries = convert_all<WikiPageSummary>(std::move(*rows), summary_from_row);
    }
    // The project's tag links are read in both cases, so search hits get their tags from the same
    // read.
    auto links = db::wiki_ops::list_project_page_tags(c, path->project_id);
    if (!links) return fail(std::move(links).error());
    out.links = std::move(*links);
    return out;
  });
  if (!listing) co_return app::into_response(listing.error());

  // The search runs after the database call has returned, so the index query never runs inside it.
  if (q) {
    // Without an index, a query is answered with search_failed rather than falling back to the
    // plain listing.
    if (!state.search) co_return app::into_response(ApiError::search_failed("search index unavailable"));
    auto hits = co_await support::run_blocking([&] { return state.search->search(path->project_id, *q, kSearchLimit); });
    if (!hits) co_return app::into_response(hits.error());
    // The hits replace the summaries in the order the index returned them.
    listing->summaries = convert_all<WikiPageSummary>(std::move(*hits), summary_from_hit);
  }
  attach_tags(listing->summaries, std::move(listing->links));
  co_return app::Response::json(200, to_json_text(listing->summaries));
}

asio::awaitable<app::Response> get_page(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiPagePath>(request.params);
  if (!path) co_return path.error().to_response();
  auto page = co_await state.db.run([&](db::Conn& c) -> Result<WikiPageResponse> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    // The slug is normalised before the lookup, as in every page handler here, so different
    // spellings of one slug reach the same page.
    auto row = db::wiki::get_page(c, path->project_id, normalise_slug(path->slug));
    if (!row) return fail(std::move(row).error());
    auto tags = db::wiki::list_page_tags(c, row->id);
    if (!tags) return fail(std::move(tags).error());
    // Tags are read by the page's id, which is only known after the page row is found.
    return page_response(std::move(*row), std::move(*tags));
  });
  co_return answer(200, page);
}

asio::awaitable<app::Response> delete_page(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiPagePath>(request.params);
  if (!path) co_return path.error().to_response();
  // Normalised once because both the database call and the warning use it.
  const std::string slug = normalise_slug(path->slug);
  auto page_id = co_await state.db.run([&](db::Conn& c) -> Result<std::string> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    // The outer result fails on a database error; an empty inner value means no live page had this
    // slug, which becomes 404. Otherwise it holds the deleted page's id.
    auto deleted = db::wiki_ops::soft_delete_page(c, path->project_id, slug);
    if (!deleted) return fail(std::move(deleted).error());
    if (!*deleted) return fail(ApiError::not_found(fmt::format("wiki page not found: {}", slug)));
    return std::move(**deleted);
  });
  if (!page_id) co_return app::into_response(page_id.error());

  // Starting as a failure sends a missing index down the same warning path as a failed removal.
  Result<void> removed = fail(ApiError::search_failed("search index unavailable"));
  if (state.search) {
    removed = co_await support::run_blocking([&] { return state.search->remove_page(path->project_id, *page_id); });
  }
  // An index failure is only logged: the page is already deleted in the database, so the client
  // still gets 204 and a stale search hit may remain.
  if (!removed) {
    log::warn(kTarget, "failed to remove page from wiki search index",
              {{"error", removed.error().display()}, {"slug", slug}});
  }
  co_return app::Response::empty(204);
}

asio::awaitable<app::Response> list_revisions(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiPagePath>(request.params);
  if (!path) co_return path.error().to_response();
  auto revisions = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<WikiRevisionSummary>> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    // The page is looked up by slug only to get its id; an unknown slug fails with get_page's
    // error.
    auto page = db::wiki::get_page(c, path->project_id, normalise_slug(path->slug));
    if (!page) return fail(std::move(page).error());
    auto rows = db::wiki_ops::list_revisions(c, page->id);
    if (!rows) return fail(std::move(rows).error());
    return convert_all<WikiRevisionSummary>(std::move(*rows), revision_summary_response);
  });
  co_return answer(200, revisions);
}

asio::awaitable<app::Response> get_revision(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiRevisionPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto revision = co_await state.db.run([&](db::Conn& c) -> Result<WikiRevisionDetail> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    auto page = db::wiki::get_page(c, path->project_id, normalise_slug(path->slug));
    if (!page) return fail(std::move(page).error());
    // The revision number from the path is looked up within that page's revisions only.
    auto row = db::wiki_ops::get_revision(c, page->id, path->rev);
    if (!row) return fail(std::move(row).error());
    return revision_detail_response(std::move(*row));
  });
  co_return answer(200, revision);
}

asio::awaitable<app::Response> list_tags(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiProjectPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto tags = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<WikiTagCount>> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    auto rows = db::wiki_ops::list_tag_counts(c, path->project_id);
    if (!rows) return fail(std::move(rows).error());
    // Each count row is moved into its response record field by field.
    return convert_all<WikiTagCount>(std::move(*rows), [](db::WikiTagCount row) {
      return WikiTagCount{.name = std::move(row.name), .page_count = row.page_count};
    });
  });
  co_return answer(200, tags);
}

namespace {

// Writes the export from its first batch on, reading the next batch after
// the last slug of the one before.
asio::awaitable<void> stream_export(const app::AppState& state, std::string project_id,
                                    std::vector<db::wiki::ExportRow> batch, app::StreamWriter& out) {
  // Only the first chunk opens the list; every later one starts with a comma.
  bool opening = true;
  for (;;) {
    // A short batch is the last one. A full batch always costs another read, which may come back
    // empty: with 128 pages, batches of 64 and 64 write "[..." and ",...", then the third read is
    // empty and writes just "]".
    const bool last = batch.size() < kExportBatch;
    std::optional<std::string> after;
    // The resume slug is taken before the batch is moved into export_chunk.
    if (!last) after = batch.back().slug;
    std::string chunk = export_chunk(std::move(batch), opening);
    opening = false;
    if (last) chunk.push_back(']');
    // A failed write means the client is gone, so no further batch is read.
    if (!co_await out.write(chunk)) co_return;
    if (last) co_return;
    auto next = co_await state.db.run(
        [&](db::Conn& c) { return db::wiki_ops::export_pages_after(c, project_id, after, kExportBatch); });
    if (!next) {
      // The status is gone; the list stays unclosed, so no client can take
      // what it got for the whole wiki.
      log::error(kTarget, "wiki export stopped part-way",
                 {{"error", next.error().display()}, {"project_id", project_id}});
      co_return;
    }
    batch = std::move(*next);
  }
}

}  // namespace

asio::awaitable<app::Response> export_pages(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiProjectPath>(request.params);
  if (!path) co_return path.error().to_response();
  // The first batch is read before the answer starts, so a missing project or
  // a failing read still gets its status.
  auto first = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<db::wiki::ExportRow>> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    return db::wiki_ops::export_pages_after(c, path->project_id, std::nullopt, kExportBatch);
  });
  if (!first) co_return app::into_response(first.error());
  // A wiki that fits in one batch is answered whole, with no stream.
  if (first->size() < kExportBatch) {
    std::string body = export_chunk(std::move(*first), true);
    body.push_back(']');
    co_return app::Response::json(200, std::move(body));
  }

  // A big wiki is written a batch at a time as it is read, so an export holds
  // one batch, whatever the size of the wiki; each batch is a short read of
  // its own and holds no connection while the client takes its time.
  app::Response response = app::Response::json(200, {});
  // The project id and the first batch are moved into the coroutine, which owns them across its
  // suspensions; state is held by reference and must outlive the stream.
  response.stream = [&state, project_id = std::move(path->project_id),
                     batch = std::move(*first)](app::StreamWriter& out) mutable {
    return stream_export(state, std::move(project_id), std::move(batch), out);
  };
  co_return response;
}

asio::awaitable<app::Response> list_subscriptions(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiProjectPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto query = app::decode::decode_query<ListSubscriptionsQuery>(request.query());
  if (!query) co_return query.error().to_response();
  auto subscriptions = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<WikiSubscription>> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    // The subscriber is matched as given: the list does not trim.
    auto rows = db::wiki_ops::list_subscriptions(c, path->project_id, query->subscriber);
    if (!rows) return fail(std::move(rows).error());
    // Rows are converted inside the closure, so only response records leave the database thread.
    return convert_all<WikiSubscription>(std::move(*rows), subscription_response);
  });
  co_return answer(200, subscriptions);
}

asio::awaitable<app::Response> create_subscription(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiProjectPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<SubscriptionRequest>(request);
  if (!body) co_return body.error().to_response();

  struct Created {
    WikiSubscription subscription;
    bool inserted = false;
  };
  auto created = co_await state.db.run([&](db::Conn& c) -> Result<Created> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    // The subscriber is trimmed here, while listing matches it untrimmed, so a subscriber created
    // with surrounding spaces is found by listing only without them.
    const std::string subscriber(support::trim_unicode_space(body->subscriber));
    if (subscriber.empty()) return fail(ApiError::validation_failed("subscriber must not be empty"));
    // The limit is on bytes after trimming, not on characters.
    if (subscriber.size() > kMaxWikiKeyBytes) {
      return fail(ApiError::validation_failed(fmt::format("subscriber must be at most {} bytes", kMaxWikiKeyBytes)));
    }
    std::optional<std::string> page_slug;
    // A given slug is replaced by what validate_slug returns, or its error is the answer.
    if (auto given = trimmed_or_none(body->page_slug)) {
      auto slug = validate_slug(*given);
      if (!slug) return fail(std::move(slug).error());
      page_slug = std::move(*slug);
    }
    const std::optional<std::string> tag_name = trimmed_or_none(body->tag_name);
    if (tag_name && tag_name->size() > kMaxWikiKeyBytes) {
      return fail(ApiError::validation_failed(fmt::format("tag_name must be at most {} bytes", kMaxWikiKeyBytes)));
    }
    // Both given or both absent fail: page_slug "  " with tag_name "ops" passes, because the blank
    // slug counts as absent.
    if (page_slug.has_value() == tag_name.has_value()) {
      return fail(ApiError::validation_failed("exactly one of page_slug or tag_name must be provided (non-empty)"));
    }
    // A fresh id is made on every call, even when insertion adds nothing.
    const std::string id = support::new_uuid_v4();
    auto inserted = db::wiki_ops::insert_subscription(c, id, path->project_id, subscriber, page_slug, tag_name);
    if (!inserted) return fail(std::move(inserted).error());
    // The row is fetched by its key fields rather than the new id, so a repeated request gets the
    // stored subscription and, through inserted being false, a 200 instead of 201.
    auto row = db::wiki_ops::fetch_subscription(c, path->project_id, subscriber, page_slug, tag_name);
    if (!row) return fail(std::move(row).error());
    return Created{subscription_response(std::move(*row)), *inserted};
  });
  if (!created) co_return app::into_response(created.error());
  co_return app::Response::json(created->inserted ? 201 : 200, to_json_text(created->subscription));
}

asio::awaitable<app::Response> delete_subscription(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<SubscriptionPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto deleted = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    auto gone = db::wiki_ops::delete_subscription(c, path->project_id, path->sub_id);
    if (!gone) return fail(std::move(gone).error());
    // A missing id, or an id belonging to another project, is answered 404.
    if (!*gone) return fail(ApiError::not_found(fmt::format("subscription not found: {}", path->sub_id)));
    return {};
  });
  if (!deleted) co_return app::into_response(deleted.error());
  co_return app::Response::empty(204);
}

asio::awaitable<app::Response> list_changes(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiProjectPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto query = app::decode::decode_query<ChangesQuery>(request.query());
  if (!query) co_return query.error().to_response();

  auto changes = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<WikiChange>> {
    if (auto project = require_project(c, path->project_id); !project) return fail(std::move(project).error());
    db::wiki_ops::ChangeFilter filter;
    // Since is optional; a malformed value is a validation error rather than being ignored.
    if (query->since) {
      // The parsed instant is bound, in the backend's own form: SQLite's
      // datetime() reads some valid RFC 3339 spellings ("t", "z") as NULL.
      auto since = support::parse_rfc3339_strict(*query->since);
      if (!since) {
        return fail(ApiError::validation_failed(fmt::format("invalid RFC3339 timestamp for 'since': {}", *query->since)));
      }
      filter.since = *since;
    }
    // The execution filter is passed as given, without trimming.
    filter.execution_id = query->execution_id;
    // The limit is always set, so the feed is never unbounded.
    filter.limit = change_limit(query->limit);
    auto rows = db::wiki_ops::list_changes(c, path->project_id, filter);
    if (!rows) return fail(std::move(rows).error());
    return convert_all<WikiChange>(std::move(*rows), change_response);
  });
  co_return answer(200, changes);
}

app::Router router() {
  constexpr std::string_view kBase = "/api/projects/{project_id}/wiki";
  // Joins the base path and the route's rest, for example "/tags" into
  // "/api/projects/{project_id}/wiki/tags".
  const auto at = [&](std::string_view rest) { return fmt::format("{}{}", kBase, rest); };
  app::Router r;
  r.get(at("/pages"), list_pages);
  // The three methods on one page path are chained on the same router.
  r.get(at("/pages/{slug}"), get_page).put(at("/pages/{slug}"), put_page).del(at("/pages/{slug}"), delete_page);
  r.get(at("/pages/{slug}/revisions"), list_revisions);
  r.get(at("/pages/{slug}/revisions/{rev}"), get_revision);
  r.get(at("/tags"), list_tags);
  r.get(at("/subscriptions"), list_subscriptions).post(at("/subscriptions"), create_subscription);
  r.del(at("/subscriptions/{sub_id}"), delete_subscription);
  r.get(at("/changes"), list_changes);
  r.get(at("/export"), export_pages);
  return r;
}

}  // namespace scheduler::api::wiki
