/*
 * Implements the WikiSearch facade: each public call checks the project id, looks up or opens that
 * project's ProjectIndex, delegates to it and turns any SearchError into an ApiError. Open indexes
 * are cached in indices_ for the handle's lifetime; a failed open is not cached, so the next call
 * tries again. SavesInFlight hands out stamps from one counter, so save tickets and removal stamps
 * are ordered against each other, which is what lets upsert and remove tell a stale save from a
 * current one.
 */
#include "search/wiki_search.hpp"

#include <mutex>
#include <utility>

#include "search/index.hpp"

namespace scheduler::search {

namespace {

// Project ids are UUIDs. Anything that could name more than one plain entry
// directly under the index directory (empty, "." or "..", a separator, an
// absolute path, an embedded NUL) is refused before the disk is touched.
bool is_safe_project_id(std::string_view project_id) {
  if (project_id.empty() || project_id == "." || project_id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end the view at the NUL
  // and only slashes would be refused.
  constexpr std::string_view kForbidden("/\\\0", 3);
  return project_id.find_first_of(kForbidden) == std::string_view::npos;
}

}  // namespace

ApiError SearchError::into_api_error() const {
  switch (kind_) {
    case Kind::Engine: return ApiError::search_failed("Xapian error: " + message_);
    case Kind::Io: return ApiError::search_failed("I/O error: " + message_);
  }
  // Reached only if kind_ holds a value outside the enum; the bare message is used then.
  return ApiError::search_failed(message_);
}

void SavesInFlight::Ticket::release() {
  // owner_ is cleared, so a second release or the destructor after a move does nothing.
  if (owner_) owner_->finish(stamp_);
  owner_ = nullptr;
}

SavesInFlight::Ticket SavesInFlight::start() {
  std::lock_guard lock(mutex_);
  // Stamps start at 1 and only grow, shared with stamp().
  const std::uint64_t stamp = next_++;
  active_.insert(stamp);
  return Ticket(this, stamp);
}

std::uint64_t SavesInFlight::stamp() {
  std::lock_guard lock(mutex_);
  return next_++;
}

std::uint64_t SavesInFlight::oldest() const {
  std::lock_guard lock(mutex_);
  // With no save in flight this is next_, later than every stamp given so far: after stamps 1 to
  // 4, oldest() is 5.
  return active_.empty() ? next_ : *active_.begin();
}

void SavesInFlight::finish(std::uint64_t stamp) {
  std::lock_guard lock(mutex_);
  active_.erase(stamp);
}

WikiSearch::WikiSearch(std::filesystem::path index_dir) : index_dir_(std::move(index_dir)) {}

WikiSearch::~WikiSearch() = default;

SearchResult<std::shared_ptr<ProjectIndex>> WikiSearch::open_index(std::string_view project_id) {
  if (!is_safe_project_id(project_id)) {
    return std::unexpected(SearchError::engine("project_id resolved outside index data directory"));
  }
  {
    std::shared_lock lock(indices_mutex_);
    if (auto it = indices_.find(project_id); it != indices_.end()) return it->second;
  }
  std::unique_lock lock(indices_mutex_);
  // Checked again because another thread may have opened the project between dropping the shared
  // lock and taking this one.
  if (auto it = indices_.find(project_id); it != indices_.end()) return it->second;
  auto opened = ProjectIndex::open(index_dir_ / std::string(project_id), project_id);
  if (!opened) return std::unexpected(opened.error());
  indices_.emplace(std::string(project_id), *opened);
  return *opened;
}

Result<std::shared_ptr<ProjectIndex>> WikiSearch::get_or_open_index(std::string_view project_id) {
  auto index = open_index(project_id);
  if (!index) return fail(index.error().into_api_error());
  return *index;
}

Result<void> WikiSearch::index_page(std::string_view project_id, const db::wiki::WikiPage& page) {
  auto index = open_index(project_id);
  if (!index) return fail(index.error().into_api_error());
  // oldest() is read before the write, as upsert requires.
  if (auto written = (*index)->upsert(page, saves_.oldest()); !written) {
    return fail(written.error().into_api_error());
  }
  return {};
}

Result<void> WikiSearch::remove_page(std::string_view project_id, std::string_view page_id) {
  auto index = open_index(project_id);
  if (!index) return fail(index.error().into_api_error());
  // Stamped after the page's deletion was committed: every save that read the
  // page as live started before this stamp.
  const std::uint64_t removed_at = saves_.stamp();
  if (auto written = (*index)->remove(page_id, removed_at, saves_.oldest()); !written) {
    return fail(written.error().into_api_error());
  }
  return {};
}

Result<void> WikiSearch::rebuild_project(std::string_view project_id, std::span<const db::wiki::WikiPage> pages) {
  auto index = open_index(project_id);
  if (!index) return fail(index.error().into_api_error());
  if (auto written = (*index)->replace_all(pages); !written) return fail(written.error().into_api_error());
  return {};
}

Result<std::vector<SearchHit>> WikiSearch::search(std::string_view project_id, std::string_view query,
                                                  std::size_t limit) {
  auto index = open_index(project_id);
  if (!index) return fail(index.error().into_api_error());
  auto hits = (*index)->search(query, limit);
  if (!hits) return fail(hits.error().into_api_error());
  return std::move(*hits);
}

}  // namespace scheduler::search
