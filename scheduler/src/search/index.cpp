#include "search/index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/log.hpp"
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
constexpr int kMarkerFormat = 1;

// Idle readers kept per project. Each holds a handful of file descriptors and
// every open project keeps its pool for the life of the process, so only a few
// are kept; a burst of parallel searches opens extra readers and closes them.
constexpr std::size_t kMaxIdleReaders = 2;

// Runs of a search that may lose their revision to concurrent commits before
// the last run waits for the writer instead.
constexpr int kLockFreeSearchAttempts = 3;

// Key of the body's digest in the stored data.
constexpr std::string_view kBodyDigestKey = "body_digest";

// FNV-1a, 64 bits: stable across builds and platforms, unlike std::hash.
std::string body_digest(std::string_view body) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : body) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

SearchError engine_error(const Xapian::Error& e) { return SearchError::engine(e.get_description()); }

SearchError errno_error() { return SearchError::io(std::error_code(errno, std::generic_category())); }

// Why an existing index could not be opened; a held writer lock means another
// process is using the index, which must never be mistaken for corruption.
struct OpenFailure {
  bool locked = false;
  std::string text;
};

std::expected<void, std::string> check_marker(const fs::path& dir) {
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
  if (engine == marker.end() || *engine != kMarkerEngine || format == marker.end() || *format != kMarkerFormat) {
    return std::unexpected(fmt::format("{} does not describe an index of this version", kMetaFile));
  }
  return {};
}

std::expected<Xapian::WritableDatabase, OpenFailure> open_existing(const fs::path& dir) {
  if (auto marker = check_marker(dir); !marker) return std::unexpected(OpenFailure{false, marker.error()});
  try {
    return Xapian::WritableDatabase(dir.string(), Xapian::DB_OPEN);
  } catch (const Xapian::DatabaseLockError& e) {
    return std::unexpected(OpenFailure{true, e.get_description()});
  } catch (const Xapian::Error& e) {
    return std::unexpected(OpenFailure{false, e.get_description()});
  }
}

// Written only after the new index's first commit, and atomically, so the
// marker never announces an index that is not on disk.
SearchResult<void> write_marker(const fs::path& dir) {
  const std::string content =
      nlohmann::json{{"engine", kMarkerEngine}, {"format", kMarkerFormat}}.dump(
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
  return {};
}

// No marker means nothing in the directory is an index of ours: Xapian files
// left by an interrupted creation are overwritten.
SearchResult<Xapian::WritableDatabase> create_empty(const fs::path& dir) {
  std::optional<Xapian::WritableDatabase> db;
  try {
    db.emplace(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    db->commit();
  } catch (const Xapian::Error& e) {
    return std::unexpected(engine_error(e));
  }
  if (auto marker = write_marker(dir); !marker) return std::unexpected(marker.error());
  return std::move(*db);
}

std::string text_or_empty(const nlohmann::json& stored, std::string_view key) {
  auto it = stored.find(key);
  return it != stored.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stored values of a document; nullopt when its data is not ours.
std::optional<SearchHit> hit_from_data(const std::string& data, const WikiIndexFields& fields) {
  auto stored = nlohmann::json::parse(data, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) return std::nullopt;
  SearchHit hit;
  hit.slug = text_or_empty(stored, fields.slug.name);
  hit.title = text_or_empty(stored, fields.title.name);
  if (auto it = stored.find(fields.revision_number.name); it != stored.end() && it->is_number_integer()) {
    hit.revision_number = it->get<std::int64_t>();
  }
  if (auto it = stored.find(fields.updated_by.name); it != stored.end() && it->is_string()) {
    hit.updated_by = it->get<std::string>();
  }
  hit.updated_at = text_or_empty(stored, fields.updated_at.name);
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

  std::optional<Xapian::WritableDatabase> writer;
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

  try {
    Xapian::Database reader(path.string());
    return std::make_shared<ProjectIndex>(path, std::move(*writer), std::move(reader));
  } catch (const Xapian::Error& e) {
    return std::unexpected(engine_error(e));
  }
}

ProjectIndex::ProjectIndex(fs::path path, Xapian::WritableDatabase writer, Xapian::Database first_reader)
    : path_(std::move(path)), fields_(build_schema()), writer_(std::move(writer)) {
  idle_readers_.push_back(std::make_unique<Reader>(Reader{std::move(first_reader), 0}));
}

std::string ProjectIndex::page_term(std::string_view page_id) const {
  std::string term(fields_.page_id.term_prefix);
  term.append(page_id);
  return term;
}

std::string ProjectIndex::stored_data(const db::wiki::WikiPage& page) const {
  nlohmann::json stored = {
      {fields_.page_id.name, page.id},
      {fields_.slug.name, page.slug},
      {fields_.title.name, page.title},
      {fields_.revision_number.name, page.revision_number},
      {fields_.updated_at.name, format_index_time(page.updated_at)},
      // Not a value of any hit: with the rest it tells a rebuild that the
      // document already on disk was made from this very page.
      {kBodyDigestKey, body_digest(page.body)},
  };
  if (page.updated_by) stored[fields_.updated_by.name] = *page.updated_by;
  return stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Xapian::Document ProjectIndex::make_document(const db::wiki::WikiPage& page, std::string data) const {
  Xapian::Document doc;
  doc.add_boolean_term(page_term(page.id));

  Xapian::TermGenerator terms;
  terms.set_max_word_length(kMaxWordBytes);
  terms.set_document(doc);
  terms.index_text(page.title, 1, std::string(fields_.title.term_prefix));
  terms.index_text(page.body, 1, std::string(fields_.body.term_prefix));

  doc.set_data(std::move(data));
  return doc;
}

// Every write runs in a Xapian transaction: it becomes one commit, and a
// failure part-way cancels what it queued, so a half-done write (say, a
// deletion without its re-insertion) never slips into the next commit.
template <class Write>
SearchResult<void> ProjectIndex::write(Write&& write_documents) {
  {
    std::lock_guard lock(writer_mutex_);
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
  }
  reload_readers();
  return {};
}

SearchResult<void> ProjectIndex::upsert(const db::wiki::WikiPage& page) {
  return write([&](Xapian::WritableDatabase& db) {
    db.replace_document(page_term(page.id), make_document(page, stored_data(page)));
  });
}

SearchResult<void> ProjectIndex::remove(std::string_view page_id) {
  return write([&](Xapian::WritableDatabase& db) { db.delete_document(page_term(page_id)); });
}

// Deleting a Xapian document costs about as much as adding it, and at every
// start the index on disk mostly holds the very pages it is refilled with. So
// a document whose stored data (page id, revision, update time, title, slug,
// author and body digest) is exactly what the page would get is kept; every
// other document is deleted and every other page added. The outcome, in one
// commit, is the same as deleting everything and adding every page.
SearchResult<void> ProjectIndex::replace_all(std::span<const db::wiki::WikiPage> pages) {
  return write([&](Xapian::WritableDatabase& db) {
    std::unordered_set<Xapian::docid> kept;
    std::vector<std::pair<const db::wiki::WikiPage*, std::string>> to_add;
    for (const auto& page : pages) {
      std::string data = stored_data(page);
      const std::string term = page_term(page.id);
      if (auto doc = db.postlist_begin(term); doc != db.postlist_end(term) && !kept.contains(*doc) &&
                                              db.get_document(*doc).get_data() == data) {
        kept.insert(*doc);
        continue;
      }
      to_add.emplace_back(&page, std::move(data));
    }
    // The empty term's posting list holds every document.
    std::vector<Xapian::docid> stale;
    for (auto doc = db.postlist_begin(""); doc != db.postlist_end(""); ++doc) {
      if (!kept.contains(*doc)) stale.push_back(*doc);
    }
    for (const Xapian::docid doc : stale) db.delete_document(doc);
    for (auto& [page, data] : to_add) db.add_document(make_document(*page, std::move(data)));
  });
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

SearchResult<std::vector<SearchHit>> ProjectIndex::run_query(Xapian::Database& db, const Xapian::Query& query,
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
    auto hit = hit_from_data(match.get_document().get_data(), fields_);
    if (!hit) {
      return std::unexpected(SearchError::engine(fmt::format("stored values of document {} are unreadable", *match)));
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
  // reopens or reads) fails with DatabaseModifiedError; it reopens and runs
  // again. Under a steady stream of commits that could go on, so the last run
  // holds the writer lock, which pauses commits until it ends.
  std::unique_ptr<Reader> reader;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt > kLockFreeSearchAttempts;
    std::unique_lock<std::mutex> commits_paused;
    if (last) commits_paused = std::unique_lock(writer_mutex_);
    try {
      if (reader) {
        reader->db.reopen();
      } else {
        reader = take_reader();
      }
      auto hits = run_query(reader->db, query, limit);
      if (commits_paused) commits_paused.unlock();
      return_reader(std::move(reader));
      return hits;
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (last) return std::unexpected(engine_error(e));
    } catch (const Xapian::Error& e) {
      // The reader is dropped rather than pooled: its state is unknown.
      return std::unexpected(engine_error(e));
    }
  }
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
  // Read before reopening: a commit that lands meanwhile bumps the generation
  // again, so the reader catches up with it next time.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (!reader) return std::make_unique<Reader>(Reader{Xapian::Database(path_.string()), generation});
  if (reader->generation != generation) {
    reader->db.reopen();
    reader->generation = generation;
  }
  return reader;
}

void ProjectIndex::return_reader(std::unique_ptr<Reader> reader) {
  std::lock_guard lock(readers_mutex_);
  if (idle_readers_.size() < kMaxIdleReaders) idle_readers_.push_back(std::move(reader));
}

}  // namespace scheduler::search
