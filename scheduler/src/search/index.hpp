#pragma once

// One project's wiki index on Xapian: the document layout, the opening (and
// recreation) of the index directory, the writer with its lock, the pool of
// readers that searches use, and the query.
//
// Xapian has no schema; the layout is fixed here instead. A document carries a
// boolean term for its page id (to find it again for replacement and deletion),
// the analysed words of its title and body under their own term prefixes (with
// positions, for phrase queries), and its stored values (with a digest of the
// body, which is not stored) as a compact record in a value slot. Words
// of 40 bytes or more are not indexed.
//
// A project's directory holds our marker meta.json and the Xapian database of
// the current generation in the sub-directory the marker names ("gen-N"). The
// marker is written (temp file, then rename) once that generation's first
// commit is on disk: a project directory without it holds no index of ours.
// A refill that replaces most of the index is built as the next generation
// (several commits, out of the readers' sight) and switched in by the marker's
// rename, so readers see the old index or the whole new one, never a half.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <xapian.h>

#include "db/wiki.hpp"
#include "search/wiki_search.hpp"

namespace scheduler::search {

// A field of the document layout: its name (also the query-language field name
// for the searchable ones, and the key of its stored value) and, for a field
// that is indexed, the prefix of its terms.
struct IndexField {
  std::string_view name;
  std::string_view term_prefix;  // empty: not indexed
};

// The fields of a page's document, in the order they are written.
struct WikiIndexFields {
  IndexField page_id;
  IndexField slug;
  IndexField title;
  IndexField body;
  IndexField revision_number;
  IndexField updated_by;
  IndexField updated_at;
};

WikiIndexFields build_schema();

// The index marker's file name inside a project's directory.
inline constexpr std::string_view kMetaFile = "meta.json";

// "2026-03-21T14:12:02+00:00"; sub-second digits (3 or 6) only when present.
std::string format_index_time(support::UtcTime t);

class ProjectIndex {
 public:
  // Opens the index in `path` (creating the directory), creates a new one when
  // there is no marker, and replaces one that cannot be opened by a new, empty
  // index. A directory whose writer lock another process holds is an error,
  // never recreated.
  static SearchResult<std::shared_ptr<ProjectIndex>> open(const std::filesystem::path& path,
                                                          std::string_view project_id);

  ProjectIndex(std::filesystem::path path, std::uint64_t generation, Xapian::WritableDatabase writer,
               Xapian::Database first_reader);

  ProjectIndex(const ProjectIndex&) = delete;
  ProjectIndex& operator=(const ProjectIndex&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const WikiIndexFields& fields() const { return fields_; }

  // Each write is one commit; a failed write leaves the index at its last
  // commit (nothing half-done stays queued for the next one).
  // `oldest_save`: SavesInFlight::oldest() read before the call. A page
  // removed (by remove) while a save of it was in flight is left out.
  SearchResult<void> upsert(const db::wiki::WikiPage& page, std::uint64_t oldest_save);
  // `removed_at`: a SavesInFlight stamp taken after the page's deletion was
  // committed. The page stays out of the index for every save started before it.
  SearchResult<void> remove(std::string_view page_id, std::uint64_t removed_at, std::uint64_t oldest_save);
  SearchResult<void> replace_all(std::span<const db::wiki::WikiPage> pages);

  // At most `limit` hits from the last reloaded state, best first.
  SearchResult<std::vector<SearchHit>> search(std::string_view query, std::size_t limit);

 private:
  // A reader with the reload generation it last caught up with, and the
  // database generation (directory) it reads.
  struct Reader {
    Xapian::Database db;
    std::uint64_t generation = 0;
    std::uint64_t layout = 0;
  };

  template <class Write>
  SearchResult<void> write(Write&& write_documents);
  template <class Write>
  SearchResult<void> write_locked(Write&& write_documents);
  // REQUIRES: writer_mutex_ held. Builds `pages` as the next generation and
  // switches readers and the writer over to it.
  SearchResult<void> switch_to_new_generation(std::span<const db::wiki::WikiPage> pages);
  SearchResult<void> build_generation(const std::filesystem::path& dir,
                                      std::span<const db::wiki::WikiPage> pages) const;
  // The document's stored values, as one record in the stored-values slot.
  std::string stored_data(const db::wiki::WikiPage& page) const;
  Xapian::Document make_document(const db::wiki::WikiPage& page, std::string data) const;
  std::string page_term(std::string_view page_id) const;
  Xapian::Query parse_query(std::string_view text) const;
  // May throw Xapian::Error, DatabaseCorruptError for a stored value that
  // does not read back.
  std::vector<SearchHit> run_query(Xapian::Database& db, const Xapian::Query& query, std::size_t limit) const;

  // Makes readers taken from now on catch up with the last commit.
  void reload_readers();
  // May throw Xapian::Error (opening or reopening the reader).
  std::unique_ptr<Reader> take_reader();
  // A new reader of the current generation, at its last commit. May throw
  // Xapian::Error.
  std::unique_ptr<Reader> open_reader();
  // Logs a search that failed for good and returns its error.
  SearchResult<std::vector<SearchHit>> search_failed(const std::string& error, int attempts) const;
  // Brings a reader up to the last commit (`force`: reopens even when no
  // commit is known to have landed since), onto the current generation's
  // directory if that changed. May throw Xapian::Error.
  void catch_up(std::unique_ptr<Reader>& reader, bool force);
  void return_reader(std::unique_ptr<Reader> reader);

  // REQUIRES: writer_mutex_ held. Forgets the removed pages no save in flight
  // can bring back any more: those removed before the oldest save started.
  void forget_removed(std::uint64_t oldest_save);

  const std::filesystem::path path_;
  const WikiIndexFields fields_;

  // Xapian's database objects are not thread-safe: the one writer is used under
  // writer_mutex_ only, and each search uses a reader nobody else holds.
  std::mutex writer_mutex_;
  Xapian::WritableDatabase writer_;         // guarded by writer_mutex_
  std::uint64_t database_generation_ = 0;  // guarded by writer_mutex_: the gen-N the marker names
  // Pages removed while saves that started before their removal may still be
  // in flight, by removal stamp (roughly ascending), and the same ids for lookup.
  std::deque<std::pair<std::uint64_t, std::string>> removed_order_;  // guarded by writer_mutex_
  std::unordered_set<std::string> removed_;                          // guarded by writer_mutex_

  // Bumped after every commit; a reader behind it reopens before its next search.
  std::atomic<std::uint64_t> generation_{0};
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Reader>> idle_readers_;  // guarded by readers_mutex_
  std::string reader_dir_;                             // guarded by readers_mutex_: where new readers open
  std::uint64_t layout_ = 0;  // guarded by readers_mutex_: bumped when reader_dir_ changes
};

namespace test_hooks {
// Runs `hook` on each stored value a search reads, before it is parsed: it may
// change the value or throw, as a read racing a commit can. Set while no
// search runs; an empty hook removes it.
void set_stored_read(std::function<void(std::string&)> hook);
}  // namespace test_hooks

}  // namespace scheduler::search
