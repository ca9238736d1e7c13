#pragma once

// The full-text index of wiki pages: one index per project, each in its own
// sub-directory of the index directory, mirrored from the database (which stays
// the source of truth) so the page list can answer free-text queries by relevance.
//
// Every operation blocks the calling thread on file and index work; callers on
// the I/O threads run them through support::run_blocking. The handle is shared
// by every request and is safe to call from any thread.
//
//   auto search = std::make_shared<search::WikiSearch>(index_dir);
//   if (auto r = search->rebuild_project(project_id, pages); !r) return r.error();
//   auto hits = search->search(project_id, "deploy checklist", 100);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "db/wiki.hpp"
#include "support/error.hpp"

namespace scheduler::search {

class ProjectIndex;

// One search result, built from the values stored with the page's document
// (the database is not read).
struct SearchHit {
  std::string slug;
  std::string title;
  std::int64_t revision_number = 0;
  std::optional<std::string> updated_by;
  // RFC 3339 with the offset "+00:00", as stored at indexing time.
  std::string updated_at;
  // BM25 relevance; higher is better.
  float score = 0;

  bool operator==(const SearchHit&) const = default;
};

// The module's own error; every public operation hands callers its ApiError.
class SearchError {
 public:
  enum class Kind { Engine, Io };

  // An error reported by Xapian (its description) or one of this module's own.
  static SearchError engine(std::string message) { return {Kind::Engine, std::move(message)}; }
  // An operating-system error from creating or removing directories and files.
  static SearchError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // SearchFailed with "Xapian error: {}" or "I/O error: {}".
  ApiError into_api_error() const;

 private:
  SearchError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using SearchResult = std::expected<T, SearchError>;

// The saves between their first read of a page and their index update. A
// save whose page was deleted meanwhile must not bring the page back into the
// index; a deleted page is remembered for as long as a save that started
// before its removal may still arrive, and no longer.
class SavesInFlight {
 public:
  // A save in flight from its start to its end (destruction).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), stamp_(other.stamp_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        stamp_ = other.stamp_;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

   private:
    friend class SavesInFlight;
    Ticket(SavesInFlight* owner, std::uint64_t stamp) : owner_(owner), stamp_(stamp) {}
    void release();

    SavesInFlight* owner_ = nullptr;
    std::uint64_t stamp_ = 0;
  };

  Ticket start();
  // A stamp later than that of every save started so far.
  std::uint64_t stamp();
  // Every save still in flight started after this stamp's moment: the oldest
  // stamp a save in flight holds, or the next stamp when none is.
  std::uint64_t oldest() const;

 private:
  void finish(std::uint64_t stamp);

  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;           // guarded by mutex_
  std::set<std::uint64_t> active_;   // guarded by mutex_
};

class WikiSearch {
 public:
  // Creates nothing on disk: the directory and each project's index appear on
  // first use.
  explicit WikiSearch(std::filesystem::path index_dir);
  ~WikiSearch();

  WikiSearch(const WikiSearch&) = delete;
  WikiSearch& operator=(const WikiSearch&) = delete;

  const std::filesystem::path& index_dir() const { return index_dir_; }

  // The project's open index, opening, creating or (when it is corrupt)
  // recreating it on first use. A project id that could name anything but a
  // plain sub-directory of the index directory is refused.
  Result<std::shared_ptr<ProjectIndex>> get_or_open_index(std::string_view project_id);

  // To be held by a save from before it reads the page it writes until its
  // index update is done (or given up).
  [[nodiscard]] SavesInFlight::Ticket save_started() { return saves_.start(); }

  // Inserts the page's document, replacing any earlier one of the same page
  // id, unless that one holds a later revision of the page or the page was
  // removed while the save was in flight.
  Result<void> index_page(std::string_view project_id, const db::wiki::WikiPage& page);

  // Deletes the page's document (a page without one is fine); a save of the
  // page still in flight cannot bring it back.
  Result<void> remove_page(std::string_view project_id, std::string_view page_id);

  // Makes the project's index hold exactly the given pages (none: empty).
  Result<void> rebuild_project(std::string_view project_id, std::span<const db::wiki::WikiPage> pages);

  // At most `limit` hits, best score first. Words without a field name are
  // looked for in the title (weighted twice) and the body; several words match
  // pages holding any of them. Parts of the query the parser cannot read are
  // dropped with a warning, never refused.
  Result<std::vector<SearchHit>> search(std::string_view project_id, std::string_view query, std::size_t limit);

 private:
  SearchResult<std::shared_ptr<ProjectIndex>> open_index(std::string_view project_id);

  const std::filesystem::path index_dir_;
  SavesInFlight saves_;
  // Opening a project holds this exclusively for the whole file work, so one
  // project is never opened twice; never held together with a writer lock.
  std::shared_mutex indices_mutex_;
  std::map<std::string, std::shared_ptr<ProjectIndex>, std::less<>> indices_;  // guarded by indices_mutex_
};

}  // namespace scheduler::search
