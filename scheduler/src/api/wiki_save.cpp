// The single write path of page content: PUT /api/projects/{project_id}/wiki/pages/{slug}.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/records/responses.hpp"
#include "api/wiki.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/executions.hpp"
#include "db/pool.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "db/wiki.hpp"
#include "db/wiki_ops.hpp"
#include "search/wiki_search.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"
#include "support/uuid.hpp"

namespace scheduler::api::wiki {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "scheduler::api::wiki";
constexpr std::string_view kBadFormat = "invalid Authorization format, expected Bearer <token>";

// What the Authorization header says before anything is read: no author, a
// refusal, or the token to look up.
struct Bearer {
  std::optional<std::string> token;
  std::optional<ApiError> refusal;
};

bool is_header_text(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

Bearer read_bearer(const app::Headers& headers) {
  const auto value = headers.find("authorization");
  if (!value) return {};
  if (value->empty()) return {.token = {}, .refusal = ApiError::unauthorized(std::string(kBadFormat))};
  if (!is_header_text(*value)) {
    return {.token = {}, .refusal = ApiError::unauthorized("invalid Authorization header encoding")};
  }
  constexpr std::string_view kScheme = "bearer ";
  bool scheme = value->size() > kScheme.size();
  for (std::size_t i = 0; scheme && i < kScheme.size(); ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme = c == kScheme[i];
  }
  if (!scheme) return {.token = {}, .refusal = ApiError::unauthorized(std::string(kBadFormat))};
  return {.token = std::string(value->substr(kScheme.size())), .refusal = {}};
}

// The session the token names, when it works for this project. The session's
// status does not matter: a finished session's token still names its author.
Result<std::string> author_of(db::Conn& c, const std::string& token, std::string_view project_id) {
  auto session = db::sessions::get_by_id(c, token);
  if (!session) return fail(ApiError::unauthorized("session not found"));
  auto execution = db::executions::get_by_id(c, session->execution_id);
  if (!execution) return fail(std::move(execution).error());
  if (!execution->project_id || *execution->project_id != project_id) {
    return fail(ApiError::forbidden("session does not belong to this project"));
  }
  return std::move(session->id);
}

struct Saved {
  db::WikiPage page;
  std::vector<std::string> tags;
};

// The page as it stands after a lost create or revision check.
struct Conflicted {
  nlohmann::json body;
};

using SaveOutcome = std::variant<Saved, Conflicted>;

// A create or revision check that another save won.
struct Lost {};

// What the transaction ended in: the page as it wrote it, read back before
// its commit so that a save racing it cannot change what this one answers.
using Written = std::variant<db::WikiPage, Lost>;

// A create that lost its slug to a page deleted before the conflict could be
// shown tries again this many times in all.
constexpr int kCreateAttempts = 3;

ApiError rollback_error(const db::DbError& e) { return ApiError::database("rollback failed: " + e.message); }

Result<Written> create(db::Conn& c, std::string_view project_id, std::string_view slug, std::string_view title,
                       const PutPageRequest& body, const std::optional<std::string>& author) {
  const std::string id = support::new_uuid_v4();
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(ApiError::database("begin transaction failed: " + tx.error().message));
  auto inserted = db::wiki_ops::insert_page(c, id, project_id, slug, title, body.body, author);
  if (!inserted) return fail(std::move(inserted).error());
  if (*inserted == db::wiki_ops::InsertOutcome::SlugTaken) return Lost{};
  if (body.tags) {
    if (auto tagged = db::wiki::set_page_tags(c, id, *body.tags); !tagged) return fail(std::move(tagged).error());
  }
  auto page = db::wiki::get_page(c, project_id, slug);
  if (!page) return fail(std::move(page).error());
  if (auto committed = tx->commit(); !committed) {
    return fail(ApiError::database("commit wiki create failed: " + committed.error().message));
  }
  return std::move(*page);
}

Result<Written> update(db::Conn& c, std::string_view project_id, std::string_view slug, std::string_view title,
                       const PutPageRequest& body, const std::optional<std::string>& author, std::int64_t revision) {
  const std::string archive_id = support::new_uuid_v4();
  const std::string missing = fmt::format("wiki page not found: {}", slug);
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(ApiError::database("begin transaction failed: " + tx.error().message));

  auto page_id = db::wiki_ops::live_page_id(c, project_id, slug, "fetch page_id");
  if (!page_id) return fail(std::move(page_id).error());
  if (!*page_id) {
    if (auto rolled = tx->rollback(); !rolled) return fail(rollback_error(rolled.error()));
    return fail(ApiError::not_found(missing));
  }

  auto archived = db::wiki_ops::archive_current(c, archive_id, body.summary, author, project_id, slug, revision);
  if (!archived) return fail(std::move(archived).error());
  if (*archived == db::wiki_ops::ArchiveOutcome::Collision) return Lost{};
  if (*archived == db::wiki_ops::ArchiveOutcome::NotAtRevision) {
    if (auto rolled = tx->rollback(); !rolled) return fail(rollback_error(rolled.error()));
    // The page moved on, or went away meanwhile.
    auto current = db::wiki::get_page(c, project_id, slug);
    if (current) return Lost{};
    if (current.error().kind() == ApiError::Kind::NotFound) return fail(ApiError::not_found(missing));
    return fail(std::move(current).error());
  }

  auto updated = db::wiki_ops::update_page(c, title, body.body, author, project_id, slug, revision);
  if (!updated) return fail(std::move(updated).error());
  if (!*updated) {
    if (auto rolled = tx->rollback(); !rolled) return fail(rollback_error(rolled.error()));
    return Lost{};
  }
  // The row just updated stays the live one until the commit. It is not the
  // one found above when that page was deleted and its slug created again
  // meanwhile; the tags and the answer go with the row this save wrote.
  auto page = db::wiki::get_page(c, project_id, slug);
  if (!page) return fail(std::move(page).error());
  if (body.tags) {
    if (auto tagged = db::wiki::set_page_tags(c, page->id, *body.tags); !tagged) {
      return fail(std::move(tagged).error());
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(ApiError::database("commit wiki update failed: " + committed.error().message));
  }
  return std::move(*page);
}

// The answer of a save that lost its create or revision check: the page as
// it stands.
Result<SaveOutcome> conflict(db::Conn& c, db::WikiPage current, bool creating) {
  auto tags = db::wiki::list_page_tags(c, current.id);
  if (!tags) return fail(std::move(tags).error());
  nlohmann::json body = {
      {"current_page", page_json_value(page_response(std::move(current), std::move(*tags)))},
      {"error", creating ? "slug_exists" : "revision_conflict"},
  };
  return Conflicted{std::move(body)};
}

// Every database step of a save on one connection: the checks, the
// transaction, and the read of the page it left.
Result<SaveOutcome> save(db::Conn& c, const WikiPagePath& path, const Bearer& bearer, const PutPageRequest& body) {
  if (auto project = db::projects::get_by_id(c, path.project_id); !project) return fail(std::move(project).error());
  auto slug = validate_slug(path.slug);
  if (!slug) return fail(std::move(slug).error());
  const std::string_view title = support::trim_unicode_space(body.title);
  if (title.empty()) return fail(ApiError::validation_failed("title must not be empty"));
  if (body.tags) {
    for (const std::string& tag : *body.tags) {
      if (tag.size() > kMaxWikiKeyBytes) {
        return fail(ApiError::validation_failed(fmt::format("each tag must be at most {} bytes", kMaxWikiKeyBytes)));
      }
    }
  }
  if (body.revision_number && *body.revision_number < 1) {
    return fail(ApiError::validation_failed("revision_number must be >= 1"));
  }
  if (bearer.refusal) return fail(*bearer.refusal);
  std::optional<std::string> author;
  if (bearer.token) {
    auto session = author_of(c, *bearer.token, path.project_id);
    if (!session) return fail(std::move(session).error());
    author = std::move(*session);
  }

  const bool creating = !body.revision_number;
  for (int attempt = 1;; ++attempt) {
    auto written = creating ? create(c, path.project_id, *slug, title, body, author)
                            : update(c, path.project_id, *slug, title, body, author, *body.revision_number);
    if (!written) return fail(std::move(written).error());
    if (auto* page = std::get_if<db::WikiPage>(&*written)) {
      // The save stands; an unreadable tag list only leaves the answer without tags.
      auto tags = db::wiki::list_page_tags(c, page->id);
      return Saved{std::move(*page), tags ? std::move(*tags) : std::vector<std::string>{}};
    }
    auto page = db::wiki::get_page(c, path.project_id, *slug);
    // The page that took the slug was deleted since: the slug is free again.
    const bool freed = !page && page.error().kind() == ApiError::Kind::NotFound;
    if (creating && freed && attempt < kCreateAttempts) continue;
    if (!page) return fail(std::move(page).error());
    return conflict(c, std::move(*page), creating);
  }
}

}  // namespace

asio::awaitable<app::Response> save_page(const app::AppState& state, const WikiPagePath& path,
                                         const app::Headers& headers, PutPageRequest body) {
  const Bearer bearer = read_bearer(headers);
  // Held from before the page is read until the index has it, so that a
  // deletion landing in between keeps the page out of the index.
  search::SavesInFlight::Ticket in_flight;
  if (state.search) in_flight = state.search->save_started();
  auto outcome = co_await state.db.run([&](db::Conn& c) { return save(c, path, bearer, body); });
  if (!outcome) co_return app::into_response(outcome.error());
  if (auto* conflict = std::get_if<Conflicted>(&*outcome)) {
    co_return app::Response::json(409, conflict->body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  auto& saved = std::get<Saved>(*outcome);
  Result<void> indexed = fail(ApiError::search_failed("search index unavailable"));
  if (state.search) {
    indexed = co_await support::run_blocking([&] { return state.search->index_page(path.project_id, saved.page); });
  }
  if (!indexed) {
    log::warn(kTarget, "failed to update wiki search index",
              {{"error", indexed.error().display()}, {"slug", saved.page.slug}});
  }
  const int status = body.revision_number ? 200 : 201;
  co_return app::Response::json(status, to_json_text(page_response(std::move(saved.page), std::move(saved.tags))));
}

asio::awaitable<app::Response> put_page(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<WikiPagePath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<PutPageRequest>(request);
  if (!body) co_return body.error().to_response();
  co_return co_await save_page(state, *path, request.headers, std::move(*body));
}

}  // namespace scheduler::api::wiki
