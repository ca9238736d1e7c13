#include "search/index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "support/stable_hash.hpp"
#include "support/time.hpp"

namespace scheduler::search {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "scheduler::search";

// Xapian's limit is "longest word kept", ours "shortest word dropped" (40 bytes).
constexpr unsigned kMaxWordBytes = 39;
constexpr double kTitleBoost = 2.0;

// Identifies the marker as ours and the document layout it was written with;
// anything else in meta.json makes the directory a corrupt index.
constexpr std::string_view kMarkerEngine = "xapian";
constexpr int kMarkerFormat = 2;

// Sub-directories of a project's directory that hold a database generation
// ("gen-3") or a part of one being built ("gen-4.part-0").
constexpr std::string_view kGenerationPrefix = "gen-";

// A refill that has to add more documents than this is built as a new
// generation: adding to a live index must happen in one transaction, which
// Xapian keeps in memory whole and merges slowly.
constexpr std::size_t kInPlaceAddLimit = 1000;

// A new generation is built in up to kMaxParts parts of at least
// kPagesPerPart pages each, side by side on their own threads, then merged
// (compacted) into one database. Each part commits whenever it has taken
// kPartFlushBytes of text: Xapian's pending changes grow costly to keep and
// merge well before they grow large, so small batches are both the leaner and
// the faster choice.
constexpr std::size_t kMaxParts = 4;
constexpr std::size_t kPagesPerPart = 2500;
constexpr std::size_t kPartFlushBytes = 256'000;

// Idle readers kept per project. Each holds a handful of file descriptors and
// every open project keeps its pool for the life of the process, so only a few
// are kept; a burst of parallel searches opens extra readers and closes them.
constexpr std::size_t kMaxIdleReaders = 2;

// Runs of a search that may lose their revision to concurrent commits before
// the last run waits for the writer instead.
constexpr int kLockFreeSearchAttempts = 3;

// The value slot holding a document's stored values. Xapian compresses
// document data with zlib but not values, and a search reads the stored
// values of every hit.
constexpr Xapian::valueno kStoredSlot = 0;

// Tests only: run on each stored value a search reads.
std::function<void(std::string&)> stored_read_hook;

SearchError engine_error(const Xapian::Error& e) { return SearchError::engine(e.get_description()); }

SearchError errno_error() { return SearchError::io(std::error_code(errno, std::generic_category())); }

// Why an existing index could not be opened; a held writer lock means another
// process is using the index, which must never be mistaken for corruption.
struct OpenFailure {
  bool locked = false;
  std::string text;
};

fs::path generation_dir(const fs::path& project_dir, std::uint64_t generation) {
  return project_dir / fmt::format("{}{}", kGenerationPrefix, generation);
}

// The generation the marker names, when it is a marker of this version.
std::expected<std::uint64_t, std::string> check_marker(const fs::path& dir) {
  std::ifstream in(dir / kMetaFile, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{} cannot be read", kMetaFile));
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(fmt::format("{} cannot be read", kMetaFile));
  auto marker = nlohmann::json::parse(content, nullptr, false);
  if (marker.is_discarded() || !marker.is_object()) {
    return std::unexpected(fmt::format("{} is not a JSON object", kMetaFile));
  }
  auto engine = marker.find("engine");
  auto format = marker.find("format");
  auto generation = marker.find("generation");
  if (engine == marker.end() || *engine != kMarkerEngine || format == marker.end() || *format != kMarkerFormat ||
      generation == marker.end() || !generation->is_number_unsigned()) {
    return std::unexpected(fmt::format("{} does not describe an index of this version", kMetaFile));
  }
  return generation->get<std::uint64_t>();
}

struct Opened {
  Xapian::WritableDatabase writer;
  std::uint64_t generation = 0;
};

std::expected<Opened, OpenFailure> open_existing(const fs::path& dir) {
  auto generation = check_marker(dir);
  if (!generation) return std::unexpected(OpenFailure{false, generation.error()});
  try {
    return Opened{Xapian::WritableDatabase(generation_dir(dir, *generation).string(), Xapian::DB_OPEN), *generation};
  } catch (const Xapian::DatabaseLockError& e) {
    return std::unexpected(OpenFailure{true, e.get_description()});
  } catch (const Xapian::Error& e) {
    return std::unexpected(OpenFailure{false, e.get_description()});
  }
}

// Written only after the new index's first commit, and atomically, so the
// marker never announces an index that is not on disk.
SearchResult<void> fsync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  if (::fsync(fd) != 0) {
    auto error = errno_error();
    ::close(fd);
    return std::unexpected(error);
  }
  ::close(fd);
  return {};
}

// Every file of a freshly built database, then its directory: on disk before
// the marker names it.
SearchResult<void> sync_database(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (auto synced = fsync_path(entry.path()); !synced) return synced;
  }
  if (ec) return std::unexpected(SearchError::io(ec));
  return fsync_path(dir);
}

SearchResult<void> write_marker(const fs::path& dir, std::uint64_t generation) {
  const std::string content =
      nlohmann::json{{"engine", kMarkerEngine}, {"format", kMarkerFormat}, {"generation", generation}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const fs::path temp = dir / fmt::format("{}.tmp", kMetaFile);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_error());
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = errno_error();
      ::close(fd);
      return std::unexpected(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto error = errno_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (::close(fd) != 0) return std::unexpected(errno_error());
  std::error_code ec;
  fs::rename(temp, dir / kMetaFile, ec);
  if (ec) return std::unexpected(SearchError::io(ec));
  // The rename is done; making it durable is best effort (a lost marker only
  // means an index recreated at the next start).
  (void)fsync_path(dir);
  return {};
}

// Generations the marker does not name: left by a build that was cut short,
// or by a switch whose clean-up failed.
void remove_other_generations(const fs::path& project_dir, std::uint64_t current) {
  const std::string keep = generation_dir(project_dir, current).filename().string();
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(project_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kGenerationPrefix) && name != keep) stale.push_back(entry.path());
  }
  for (const auto& path : stale) fs::remove_all(path, ec);
}

// No marker means nothing in the directory is an index of ours: Xapian files
// left by an interrupted creation are overwritten.
SearchResult<Opened> create_empty(const fs::path& dir) {
  constexpr std::uint64_t kFirst = 1;
  std::optional<Xapian::WritableDatabase> db;
  try {
    db.emplace(generation_dir(dir, kFirst).string(), Xapian::DB_CREATE_OR_OVERWRITE);
    db->commit();
  } catch (const Xapian::Error& e) {
    return std::unexpected(engine_error(e));
  }
  if (auto marker = write_marker(dir, kFirst); !marker) return std::unexpected(marker.error());
  return Opened{std::move(*db), kFirst};
}

std::size_t part_count(std::size_t pages) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = (pages + kPagesPerPart - 1) / kPagesPerPart;
  return std::clamp<std::size_t>(wanted, 1, std::min(kMaxParts, cores));
}

// The stored values are one record of length-prefixed fields, in the order
// slug, title, revision number, author (a presence byte, then the text),
// update time, page id, body digest: a hit reads the first five and stops.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_text(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out.append(text);
}

bool get_varint(std::string_view& in, std::uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool get_text(std::string_view& in, std::string& out) {
  std::uint64_t size = 0;
  if (!get_varint(in, size) || size > in.size()) return false;
  out.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

// The stored values of a document; nullopt when they are not ours.
std::optional<SearchHit> hit_from_stored(std::string_view stored) {
  SearchHit hit;
  std::uint64_t revision = 0;
  if (!get_text(stored, hit.slug) || !get_text(stored, hit.title) || !get_varint(stored, revision)) {
    return std::nullopt;
  }
  // Zig-zag: small negative numbers stay short too.
  hit.revision_number = static_cast<std::int64_t>(revision >> 1) ^ -static_cast<std::int64_t>(revision & 1);
  if (stored.empty()) return std::nullopt;
  const bool has_author = stored.front() != 0;
  stored.remove_prefix(1);
  if (has_author && !get_text(stored, hit.updated_by.emplace())) return std::nullopt;
  if (!get_text(stored, hit.updated_at)) return std::nullopt;
  return hit;
}

bool is_title_term(const std::string& term, std::string_view title_prefix) {
  return std::string_view(term).starts_with(title_prefix);
}

// Xapian's parser has no per-field boost: it expands a bare word into
// (title-term OR body-term). Scaling every title-only leaf (a term, or a
// phrase whose terms are all title terms) by the boost gives each word the
// score "2 x title + body", summed over the words.
Xapian::Query boost_title(const Xapian::Query& query, std::string_view title_prefix) {
  const auto only_title_terms = [&] {
    auto term = query.get_terms_begin();
    if (term == query.get_terms_end()) return false;
    for (; term != query.get_terms_end(); ++term) {
      if (!is_title_term(*term, title_prefix)) return false;
    }
    return true;
  };
  switch (query.get_type()) {
    case Xapian::Query::LEAF_TERM:
    case Xapian::Query::OP_PHRASE:
    case Xapian::Query::OP_NEAR:
    case Xapian::Query::OP_SYNONYM:
      return only_title_terms() ? Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, query, kTitleBoost) : query;
    case Xapian::Query::OP_AND:
    case Xapian::Query::OP_OR:
    case Xapian::Query::OP_AND_NOT:
    case Xapian::Query::OP_XOR:
    case Xapian::Query::OP_AND_MAYBE:
    case Xapian::Query::OP_FILTER:
    case Xapian::Query::OP_MAX: {
      std::vector<Xapian::Query> parts;
      parts.reserve(query.get_num_subqueries());
      for (std::size_t part = 0; part < query.get_num_subqueries(); ++part) {
        parts.push_back(boost_title(query.get_subquery(part), title_prefix));
      }
      return Xapian::Query(query.get_type(), parts.begin(), parts.end());
    }
    default:
      return query;
  }
}

}  // namespace

WikiIndexFields build_schema() {
  // Only page_id (to find a page's document), title and body are indexed:
  // nothing searches the others, which only carry stored values.
  return WikiIndexFields{
      .page_id = {"page_id", "Q"},
      .slug = {"slug", ""},
      .title = {"title", "S"},
      .body = {"body", "XB"},
      .revision_number = {"revision_number", ""},
      .updated_by = {"updated_by", ""},
      .updated_at = {"updated_at", ""},
  };
}

std::string format_index_time(support::UtcTime t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = (t - whole).count();
  std::string text = support::format_rfc3339_offset(whole);
  if (micros == 0) return text;
  const std::string fraction =
      micros % 1000 == 0 ? fmt::format(".{:03}", micros / 1000) : fmt::format(".{:06}", micros);
  text.insert(text.size() - std::string_view("+00:00").size(), fraction);
  return text;
}

SearchResult<std::shared_ptr<ProjectIndex>> ProjectIndex::open(const fs::path& path, std::string_view project_id) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(SearchError::io(ec));

  std::optional<Opened> writer;
  std::error_code exists_ec;
  if (fs::exists(path / kMetaFile, exists_ec)) {
    auto opened = open_existing(path);
    if (opened) {
      writer = std::move(*opened);
    } else if (opened.error().locked) {
      return std::unexpected(SearchError::engine(opened.error().text));
    } else {
      log::warn(kTarget, "corrupt wiki search index, recreating",
                {{"project_id", project_id}, {"error", opened.error().text}});
      fs::remove_all(path, ec);
      if (ec) return std::unexpected(SearchError::io(ec));
      fs::create_directories(path, ec);
      if (ec) return std::unexpected(SearchError::io(ec));
    }
  }
  if (!writer) {
    auto created = create_empty(path);
    if (!created) return std::unexpected(created.error());
    writer = std::move(*created);
  }

  remove_other_generations(path, writer->generation);

  try {
    Xapian::Database reader(generation_dir(path, writer->generation).string());
    return std::make_shared<ProjectIndex>(path, writer->generation, std::move(writer->writer), std::move(reader));
  } catch (const Xapian::Error& e) {
    return std::unexpected(engine_error(e));
  }
}

ProjectIndex::ProjectIndex(fs::path path, std::uint64_t generation, Xapian::WritableDatabase writer,
                           Xapian::Database first_reader)
    : path_(std::move(path)),
      fields_(build_schema()),
      writer_(std::move(writer)),
      database_generation_(generation),
      reader_dir_(generation_dir(path_, generation).string()) {
  idle_readers_.push_back(std::make_unique<Reader>(Reader{std::move(first_reader), 0, 0}));
}

std::string ProjectIndex::page_term(std::string_view page_id) const {
  std::string term(fields_.page_id.term_prefix);
  term.append(page_id);
  return term;
}

std::string ProjectIndex::stored_data(const db::wiki::WikiPage& page) const {
  std::string stored;
  stored.reserve(64 + page.id.size() + page.slug.size() + page.title.size());
  put_text(stored, page.slug);
  put_text(stored, page.title);
  const auto revision = static_cast<std::uint64_t>(page.revision_number);
  put_varint(stored, (revision << 1) ^ static_cast<std::uint64_t>(page.revision_number >> 63));
  stored.push_back(page.updated_by ? 1 : 0);
  if (page.updated_by) put_text(stored, *page.updated_by);
  put_text(stored, format_index_time(page.updated_at));
  // Not values of any hit: with the rest they tell a rebuild that the
  // document already on disk was made from this very page.
  put_text(stored, page.id);
  put_text(stored, support::stable_hash_hex(page.body));
  return stored;
}

Xapian::Document ProjectIndex::make_document(const db::wiki::WikiPage& page, std::string data) const {
  Xapian::Document doc;
  doc.add_boolean_term(page_term(page.id));

  Xapian::TermGenerator terms;
  terms.set_max_word_length(kMaxWordBytes);
  terms.set_document(doc);
  terms.index_text(page.title, 1, std::string(fields_.title.term_prefix));
  terms.index_text(page.body, 1, std::string(fields_.body.term_prefix));

  doc.add_value(kStoredSlot, std::move(data));
  return doc;
}

// Every write runs in a Xapian transaction: it becomes one commit, and a
// failure part-way cancels what it queued, so a half-done write (say, a
// deletion without its re-insertion) never slips into the next commit.
// REQUIRES: writer_mutex_ held.
template <class Write>
SearchResult<void> ProjectIndex::write_locked(Write&& write_documents) {
  const auto abandon = [&] {
    try {
      writer_.cancel_transaction();
    } catch (const Xapian::Error&) {
      // No transaction left to cancel: the failure already ended it.
    }
  };
  try {
    writer_.begin_transaction();
    write_documents(writer_);
    writer_.commit_transaction();
  } catch (const Xapian::Error& e) {
    abandon();
    return std::unexpected(engine_error(e));
  } catch (const std::exception& e) {
    abandon();
    return std::unexpected(SearchError::engine(e.what()));
  }
  return {};
}

template <class Write>
SearchResult<void> ProjectIndex::write(Write&& write_documents) {
  {
    std::lock_guard lock(writer_mutex_);
    if (auto written = write_locked(std::forward<Write>(write_documents)); !written) return written;
  }
  reload_readers();
  return {};
}

void ProjectIndex::forget_removed(std::uint64_t oldest_save) {
  // Stamps are taken just before the writer lock, so they arrive nearly in
  // order; one out of order only keeps the ones behind it a little longer.
  while (!removed_order_.empty() && removed_order_.front().first < oldest_save) {
    removed_.erase(removed_order_.front().second);
    removed_order_.pop_front();
  }
}

// Saves index their page after their commit, so two saves of one page can
// arrive in either order: a version older than the one indexed is dropped
// rather than allowed to replace it. A save whose page was deleted after it
// read it arrives after the removal, with nothing left to compare with: the
// removal is remembered instead.
SearchResult<void> ProjectIndex::upsert(const db::wiki::WikiPage& page, std::uint64_t oldest_save) {
  return write([&](Xapian::WritableDatabase& db) {
    forget_removed(oldest_save);
    if (removed_.contains(page.id)) return;
    const std::string term = page_term(page.id);
    if (auto doc = db.postlist_begin(term); doc != db.postlist_end(term)) {
      const auto indexed = hit_from_stored(db.get_document(*doc).get_value(kStoredSlot));
      if (indexed && indexed->revision_number > page.revision_number) return;
    }
    db.replace_document(term, make_document(page, stored_data(page)));
  });
}

SearchResult<void> ProjectIndex::remove(std::string_view page_id, std::uint64_t removed_at,
                                       std::uint64_t oldest_save) {
  return write([&](Xapian::WritableDatabase& db) {
    forget_removed(oldest_save);
    // Remembered even when the deletion below fails: a late save must not
    // refresh the stale document either.
    if (removed_.emplace(page_id).second) removed_order_.emplace_back(removed_at, std::string(page_id));
    db.delete_document(page_term(page_id));
  });
}

// Deleting a Xapian document costs about as much as adding it, and at every
// start the index on disk mostly holds the very pages it is refilled with. So
// a document whose stored data (page id, revision, update time, title, slug,
// author and body digest) is exactly what the page would get is kept; every
// other document is deleted and every other page added. The outcome, in one
// commit, is the same as deleting everything and adding every page. When most
// pages are to be added (a first fill), the index is built anew instead.
SearchResult<void> ProjectIndex::replace_all(std::span<const db::wiki::WikiPage> pages) {
  std::unique_lock lock(writer_mutex_);
  std::unordered_set<Xapian::docid> kept;
  std::vector<std::pair<const db::wiki::WikiPage*, std::string>> to_add;
  try {
    for (const auto& page : pages) {
      std::string data = stored_data(page);
      const std::string term = page_term(page.id);
      if (auto doc = writer_.postlist_begin(term); doc != writer_.postlist_end(term) && !kept.contains(*doc) &&
                                                   writer_.get_document(*doc).get_value(kStoredSlot) == data) {
        kept.insert(*doc);
        continue;
      }
      to_add.emplace_back(&page, std::move(data));
    }
  } catch (const Xapian::Error& e) {
    return std::unexpected(engine_error(e));
  }

  if (to_add.size() > kInPlaceAddLimit) {
    if (auto switched = switch_to_new_generation(pages); !switched) return switched;
  } else {
    auto written = write_locked([&](Xapian::WritableDatabase& db) {
      // The empty term's posting list holds every document.
      std::vector<Xapian::docid> stale;
      for (auto doc = db.postlist_begin(""); doc != db.postlist_end(""); ++doc) {
        if (!kept.contains(*doc)) stale.push_back(*doc);
      }
      for (const Xapian::docid doc : stale) db.delete_document(doc);
      for (auto& [page, data] : to_add) db.add_document(make_document(*page, std::move(data)));
    });
    if (!written) return written;
  }
  lock.unlock();
  reload_readers();
  return {};
}

SearchResult<void> ProjectIndex::build_generation(const fs::path& dir,
                                                  std::span<const db::wiki::WikiPage> pages) const {
  const std::size_t parts = part_count(pages.size());
  std::vector<fs::path> part_dirs;
  for (std::size_t part = 0; part < parts; ++part) {
    part_dirs.push_back(path_ / fmt::format("{}.part-{}", dir.filename().string(), part));
  }
  const auto remove_parts = [&] {
    std::error_code ec;
    for (const auto& part_dir : part_dirs) fs::remove_all(part_dir, ec);
  };

  // Each part takes a contiguous run of pages, so the merged database numbers
  // the documents in page order, as one writer would.
  std::vector<std::string> errors(parts);
  const auto build_part = [&](std::size_t part) {
    const std::size_t begin = pages.size() * part / parts;
    const std::size_t end = pages.size() * (part + 1) / parts;
    try {
      Xapian::WritableDatabase db(part_dirs[part].string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC);
      std::size_t pending = 0;
      for (std::size_t n = begin; n < end; ++n) {
        const auto& page = pages[n];
        db.add_document(make_document(page, stored_data(page)));
        pending += page.title.size() + page.body.size();
        if (pending >= kPartFlushBytes) {
          db.commit();
          pending = 0;
        }
      }
      db.commit();
    } catch (const Xapian::Error& e) {
      errors[part] = e.get_description();
    } catch (const std::exception& e) {
      errors[part] = e.what();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t part = 1; part < parts; ++part) {
      try {
        threads.emplace_back(build_part, part);
      } catch (const std::system_error&) {
        build_part(part);  // no thread to be had: build it here
      }
    }
    build_part(0);
  }
  for (const auto& error : errors) {
    if (!error.empty()) {
      remove_parts();
      return std::unexpected(SearchError::engine(error));
    }
  }

  try {
    Xapian::Database all;
    for (const auto& part_dir : part_dirs) all.add_database(Xapian::Database(part_dir.string()));
    all.compact(dir.string());
  } catch (const Xapian::Error& e) {
    remove_parts();
    return std::unexpected(engine_error(e));
  }
  remove_parts();
  return sync_database(dir);
}

SearchResult<void> ProjectIndex::switch_to_new_generation(std::span<const db::wiki::WikiPage> pages) {
  const std::uint64_t next = database_generation_ + 1;
  const fs::path dir = generation_dir(path_, next);
  std::error_code ec;
  fs::remove_all(dir, ec);  // a build of the same number that was cut short
  const auto give_up = [&](SearchError error) -> SearchResult<void> {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return std::unexpected(std::move(error));
  };

  if (auto built = build_generation(dir, pages); !built) return give_up(built.error());
  std::optional<Xapian::WritableDatabase> fresh;
  try {
    fresh.emplace(dir.string(), Xapian::DB_OPEN);
  } catch (const Xapian::Error& e) {
    return give_up(engine_error(e));
  }
  if (auto marker = write_marker(path_, next); !marker) {
    fresh.reset();
    return give_up(marker.error());
  }

  // The marker names the new generation: from here on it is the index.
  const fs::path old_dir = generation_dir(path_, database_generation_);
  writer_ = std::move(*fresh);
  database_generation_ = next;
  {
    std::lock_guard lock(readers_mutex_);
    reader_dir_ = dir.string();
    ++layout_;
    idle_readers_.clear();
  }
  // Searches still running on the old generation hold its files open.
  fs::remove_all(old_dir, ec);
  return {};
}

Xapian::Query ProjectIndex::parse_query(std::string_view text) const {
  // One parser per query: Xapian objects must not be shared between threads,
  // and setting one up is cheap next to running the query.
  Xapian::QueryParser parser;
  const std::string title_prefix(fields_.title.term_prefix);
  const std::string body_prefix(fields_.body.term_prefix);
  parser.add_prefix("", title_prefix);
  parser.add_prefix("", body_prefix);
  parser.add_prefix(std::string(fields_.title.name), title_prefix);
  parser.add_prefix(std::string(fields_.body.name), body_prefix);
  parser.set_default_op(Xapian::Query::OP_OR);

  const std::string query_text(text);
  std::vector<std::string> complaints;
  Xapian::Query query;
  try {
    query = parser.parse_query(query_text);
  } catch (const Xapian::Error& e) {
    complaints.push_back(e.get_description());
    // Read again as plain words: no operators, phrases or +/- left to trip over.
    try {
      query = parser.parse_query(query_text, 0);
    } catch (const Xapian::Error& plain) {
      complaints.push_back(plain.get_description());
      query = Xapian::Query::MatchNothing;
    }
  }
  if (!complaints.empty()) {
    log::warn(kTarget, "wiki search query parse warnings", {{"query", text}, {"errors", complaints}});
  }
  return boost_title(query, fields_.title.term_prefix);
}

std::vector<SearchHit> ProjectIndex::run_query(Xapian::Database& db, const Xapian::Query& query,
                                               std::size_t limit) const {
  Xapian::Enquire enquire(db);
  enquire.set_query(query);
  enquire.set_weighting_scheme(Xapian::BM25Weight());
  const auto max_items =
      static_cast<Xapian::doccount>(std::min<std::size_t>(limit, std::numeric_limits<Xapian::doccount>::max()));
  const Xapian::MSet matches = enquire.get_mset(0, max_items);

  std::vector<SearchHit> hits;
  hits.reserve(matches.size());
  for (auto match = matches.begin(); match != matches.end(); ++match) {
    std::string stored = match.get_document().get_value(kStoredSlot);
    if (stored_read_hook) stored_read_hook(stored);
    auto hit = hit_from_stored(stored);
    if (!hit) {
      // Most likely torn by a racing commit (see search).
      throw Xapian::DatabaseCorruptError(fmt::format("stored values of document {} are unreadable", *match));
    }
    hit->score = static_cast<float>(match.get_weight());
    hits.push_back(std::move(*hit));
  }
  return hits;
}

SearchResult<std::vector<SearchHit>> ProjectIndex::search(std::string_view text, std::size_t limit) {
  // Xapian would treat zero as "no limit"; zero hits asked is zero hits.
  if (limit == 0) return std::vector<SearchHit>{};
  const Xapian::Query query = parse_query(text);

  // A reader whose revision later commits have discarded (while it opens,
  // reopens or reads) fails with DatabaseModifiedError; it catches up and runs
  // again. Xapian checks a block's revision before it uses it, but a read that
  // races the writer's rewrite of the same block can see part of each, and
  // then fails in any way: the block reported corrupt, a document not found,
  // a length past what a string can hold, a stored value that does not read
  // back (run_query). Such a reader is dropped and the search starts over on
  // a new one. Under a steady stream of commits that could go on, so the last
  // run holds the writer lock, which pauses commits until it ends; a failure
  // there is no race any more and is answered.
  std::unique_ptr<Reader> reader;
  bool fresh = false;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt > kLockFreeSearchAttempts;
    std::unique_lock<std::mutex> commits_paused;
    if (last) commits_paused = std::unique_lock(writer_mutex_);
    std::string failure;
    try {
      if (fresh) {
        reader = open_reader();
        fresh = false;
      } else if (reader) {
        catch_up(reader, /*force=*/true);
      } else {
        reader = take_reader();
      }
      auto hits = run_query(reader->db, query, limit);
      if (commits_paused) commits_paused.unlock();
      return_reader(std::move(reader));
      return hits;
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (last) return search_failed(e.get_description(), attempt);
      continue;
    } catch (const Xapian::Error& e) {
      failure = e.get_description();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The reader's state is unknown, so it is not kept.
    reader.reset();
    fresh = true;
    if (last) return search_failed(failure, attempt);
  }
}

SearchResult<std::vector<SearchHit>> ProjectIndex::search_failed(const std::string& error, int attempts) const {
  log::error(kTarget, "wiki search failed", {{"index", path_.string()}, {"error", error}, {"attempts", attempts}});
  return std::unexpected(SearchError::engine(error));
}

std::unique_ptr<ProjectIndex::Reader> ProjectIndex::open_reader() {
  std::string dir;
  std::uint64_t layout = 0;
  {
    std::lock_guard lock(readers_mutex_);
    dir = reader_dir_;
    layout = layout_;
  }
  // Read before opening: a commit that lands meanwhile bumps the generation
  // again, so the reader catches up with it next time.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  return std::make_unique<Reader>(Reader{Xapian::Database(dir), generation, layout});
}

void ProjectIndex::reload_readers() { generation_.fetch_add(1, std::memory_order_acq_rel); }

std::unique_ptr<ProjectIndex::Reader> ProjectIndex::take_reader() {
  std::unique_ptr<Reader> reader;
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
    }
  }
  if (!reader) return open_reader();
  catch_up(reader, /*force=*/false);
  return reader;
}

void ProjectIndex::catch_up(std::unique_ptr<Reader>& reader, bool force) {
  std::string dir;
  std::uint64_t layout = 0;
  {
    std::lock_guard lock(readers_mutex_);
    layout = layout_;
    if (reader->layout != layout) dir = reader_dir_;
  }
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (reader->layout != layout) {
    // Another generation: its directory, not a reopen of the old one.
    reader = std::make_unique<Reader>(Reader{Xapian::Database(dir), generation, layout});
    return;
  }
  if (!force && reader->generation == generation) return;
  reader->db.reopen();
  reader->generation = generation;
}

void ProjectIndex::return_reader(std::unique_ptr<Reader> reader) {
  std::lock_guard lock(readers_mutex_);
  if (reader->layout == layout_ && idle_readers_.size() < kMaxIdleReaders) idle_readers_.push_back(std::move(reader));
}

void test_hooks::set_stored_read(std::function<void(std::string&)> hook) { stored_read_hook = std::move(hook); }

}  // namespace scheduler::search
