#pragma once

// The project wiki's REST API, under /api/projects/{project_id}/wiki:
//
//   GET    /pages                          page list, or search with ?q=
//   GET    /pages/{slug}                   one page with its tags
//   PUT    /pages/{slug}                   create (no revision_number) or update
//   DELETE /pages/{slug}                   soft deletion, then out of the index
//   GET    /pages/{slug}/revisions         archived versions, newest first
//   GET    /pages/{slug}/revisions/{rev}   one archived version
//   GET    /tags                           tags of live pages with their counts
//   GET    /subscriptions?subscriber=      a subscriber's subscriptions
//   POST   /subscriptions                  201 new, 200 already there
//   DELETE /subscriptions/{sub_id}
//   GET    /changes                        updates, newest first (since, execution_id, limit)
//   GET    /export                         every live page's slug, title and body
//
// Every route first loads the project (404 "project not found: {}" for a
// missing or deleted one). Only page saves and page subscriptions apply the
// slug rule; the read routes trim and lower-case the path slug and look it up.
// Only a save looks at the caller: an optional bearer session id names the
// author.

#include <boost/asio/awaitable.hpp>

#include "api/records/params.hpp"
#include "api/records/work.hpp"
#include "api/wiki_records.hpp"
#include "app/http.hpp"
#include "app/router.hpp"

namespace scheduler::api::wiki {

// The save of one page (create or update with its revision check), answered
// as 201, 200, 409 with {"current_page", "error"}, or the ApiError. The search
// index is updated after the commit; a failure there is only logged.
boost::asio::awaitable<app::Response> save_page(const app::AppState& state, const WikiPagePath& path,
                                                const app::Headers& headers, PutPageRequest body);

boost::asio::awaitable<app::Response> list_pages(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> get_page(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> put_page(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> delete_page(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_revisions(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> get_revision(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_tags(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_subscriptions(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> create_subscription(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> delete_subscription(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_changes(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> export_pages(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::wiki
