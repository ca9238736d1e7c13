// Wiki search benchmark: fills one project's index with generated pages the
// way start-up does (one rebuild), then runs generated queries the way the page
// list does (limit 100), and prints the rebuild time and the query latencies.
//
//   search_bench [--pages N] [--queries N] [--dir PATH]
//
// Without --dir the index goes to a fresh temporary directory, removed at the end.

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "db/wiki.hpp"
#include "search/wiki_search.hpp"

namespace {

using scheduler::db::wiki::WikiPage;
using Clock = std::chrono::steady_clock;

// Every page is indexed under this one project id, and every query is run against it.
constexpr std::string_view kProject = "0b7e1f52-9c1d-4a8e-b3f0-5d6a7c8e9f10";
constexpr std::size_t kVocabulary = 20000;
// Result cap for each search call.
constexpr std::size_t kLimit = 100;

struct Options {
  std::size_t pages = 10000;
  std::size_t queries = 1000;
  std::filesystem::path dir;
};

// Arguments come in flag/value pairs. A flag with no value, or an unknown flag, fails. strtoull
// yields 0 for non-numeric text, so "--pages abc" also fails through the final check.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--pages") {
      options.pages = std::strtoull(value, nullptr, 10);
    } else if (arg == "--queries") {
      options.queries = std::strtoull(value, nullptr, 10);
    } else if (arg == "--dir") {
      options.dir = value;
    } else {
      return false;
    }
  }
  return options.pages > 0 && options.queries > 0;
}

// Word frequencies in prose follow Zipf's law: the word of rank r turns up
// in proportion to 1/r, so a few words are everywhere and most are rare.
class Words {
 public:
  // Draws kVocabulary random lowercase words of 2 to 11 letters from the shared generator.
  // Duplicate words are possible. cumulative_ holds running sums of 1/rank. For example, ranks 1,
  // 2 and 3 give 1, 1.5 and about 1.833.
  explicit Words(std::mt19937_64& rng) : rng_(rng) {
    std::uniform_int_distribution<int> length(2, 11);
    std::uniform_int_distribution<int> letter('a', 'z');
    words_.reserve(kVocabulary);
    cumulative_.reserve(kVocabulary);
    double total = 0;
    for (std::size_t rank = 1; rank <= kVocabulary; ++rank) {
      std::string word;
      const int size = length(rng_);
      for (int c = 0; c < size; ++c) word.push_back(static_cast<char>(letter(rng_)));
      words_.push_back(std::move(word));
      total += 1.0 / static_cast<double>(rank);
      cumulative_.push_back(total);
    }
    // Draws over [0, total), the sum of all the weights, so one draw picks one rank in proportion
    // to its weight.
    unit_ = std::uniform_real_distribution<double>(0.0, total);
  }

  const std::string& skewed() {
    // lower_bound finds the first rank whose running sum reaches the draw. For example, a draw of
    // 1.2 gives index 1, the rank-2 word.
    const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), unit_(rng_));
    // The min clamps the index to the last word in case lower_bound returns the end.
    return words_[std::min(static_cast<std::size_t>(at - cumulative_.begin()), words_.size() - 1)];
  }

  std::string text(std::size_t count) {
    std::string out;
    for (std::size_t n = 0; n < count; ++n) {
      // Every 12th separator is a newline instead of a space. For count 13, words 1 to 11 follow
      // spaces and word 12 starts a new line.
      if (n > 0) out.push_back(n % 12 == 0 ? '\n' : ' ');
      out += skewed();
    }
    return out;
  }

 private:
  // A reference to the caller's generator, so the words, pages and queries all come from one
  // seeded sequence in draw order.
  std::mt19937_64& rng_;
  std::uniform_real_distribution<double> unit_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// Takes a sorted vector and picks the nearest rank. For example, with 1000 values and p = 0.99,
// 0.99 × 999 + 0.5 = 989.51, which truncates to index 989.
double percentile(std::vector<double> sorted, double p) {
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--pages N] [--queries N] [--dir PATH]\n", argv[0]);
    return 2;
  }
  // With no --dir given, a fresh directory is created and then removed at the end.
  const bool temporary = options.dir.empty();
  if (temporary) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "search-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's own buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    options.dir = tmpl;
  }

  // A fixed seed, so every run generates the same pages and queries.
  std::mt19937_64 rng(20260321);
  Words words(rng);
  std::uniform_int_distribution<std::size_t> title_words(2, 8);
  std::uniform_int_distribution<std::size_t> body_words(80, 600);
  std::uniform_int_distribution<std::size_t> query_words(1, 3);

  std::vector<WikiPage> pages;
  pages.reserve(options.pages);
  std::size_t body_bytes = 0;
  // All pages share a single creation and update time.
  const auto updated_at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  for (std::size_t n = 0; n < options.pages; ++n) {
    WikiPage page;
    page.id = "page-" + std::to_string(n);
    page.project_id = std::string(kProject);
    page.slug = "slug-" + std::to_string(n);
    page.title = words.text(title_words(rng));
    page.body = words.text(body_words(rng));
    // Revision numbers cycle from 1 to 5. updated_by is left unset on every third page.
    page.revision_number = 1 + static_cast<std::int64_t>(n % 5);
    if (n % 3 != 0) page.updated_by = "agent-" + std::to_string(n % 17);
    page.created_at = updated_at;
    page.updated_at = updated_at;
    body_bytes += page.body.size();
    pages.push_back(std::move(page));
  }
  std::vector<std::string> queries;
  queries.reserve(options.queries);
  // Queries are 1 to 3 words drawn from the same skewed distribution, so common words match many
  // pages.
  for (std::size_t n = 0; n < options.queries; ++n) queries.push_back(words.text(query_words(rng)));

  int status = 0;
  {
    // Scoped so the index is destroyed before its directory is removed below.
    scheduler::search::WikiSearch search(options.dir);

    const auto rebuild_start = Clock::now();
    // The first rebuild runs against the empty index.
    if (auto r = search.rebuild_project(kProject, pages); !r) {
      std::fprintf(stderr, "rebuild failed: %s\n", r.error().display().c_str());
      return 1;
    }
    const double rebuild_ms = millis(Clock::now() - rebuild_start);
    // At a restart the index on disk already holds the pages: every old
    // document is deleted before the new ones go in.
    const auto refill_start = Clock::now();
    if (auto r = search.rebuild_project(kProject, pages); !r) {
      std::fprintf(stderr, "rebuild failed: %s\n", r.error().display().c_str());
      return 1;
    }
    const double refill_ms = millis(Clock::now() - refill_start);

    std::vector<double> latencies;
    latencies.reserve(queries.size());
    std::size_t total_hits = 0;
    // FNV-1a over every query's hits in order, so runs of two builds can be
    // compared for the same answers.
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    double score_sum = 0;
    for (const auto& query : queries) {
      const auto start = Clock::now();
      auto hits = search.search(kProject, query, kLimit);
      // The time is recorded before the result is checked, so a failing query still adds one
      // latency before the loop stops.
      latencies.push_back(millis(Clock::now() - start));
      if (!hits) {
        std::fprintf(stderr, "search failed: %s\n", hits.error().display().c_str());
        status = 1;
        break;
      }
      total_hits += hits->size();
      for (const auto& hit : *hits) {
        // Hashes each slug followed by a newline, so the boundaries between hits affect the
        // digest.
        for (const unsigned char c : hit.slug + "\n") {
          digest ^= c;
          digest *= 0x100000001b3ULL;
        }
        score_sum += hit.score;
      }
    }
    // Sorting is required by percentile and makes back() the maximum.
    std::sort(latencies.begin(), latencies.end());

    std::printf("wiki search benchmark: %zu pages (%.1f MB of body text), %zu queries of 1-3 words, limit %zu\n",
                pages.size(), static_cast<double>(body_bytes) / 1e6, latencies.size(), kLimit);
    std::printf("rebuild_project, empty index: %.1f ms\n", rebuild_ms);
    std::printf("rebuild_project, index already full (as at a restart): %.1f ms\n", refill_ms);
    std::printf("query median: %.3f ms\n", percentile(latencies, 0.50));
    std::printf("query p99: %.3f ms\n", percentile(latencies, 0.99));
    std::printf("query max: %.3f ms\n", latencies.back());
    std::printf("mean hits per query: %.1f\n", static_cast<double>(total_hits) / static_cast<double>(latencies.size()));
    std::printf("hits digest: %016llx, score sum %.4f\n", static_cast<unsigned long long>(digest), score_sum);
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
      // The value is divided by 1024 on the assumption that ru_maxrss is reported in kilobytes, as
      // it is on Linux.
      std::printf("peak resident memory: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
  }
  if (temporary) {
    std::error_code ec;
    // Uses the error_code overload, so a failed removal is ignored instead of throwing.
    std::filesystem::remove_all(options.dir, ec);
  }
  return status;
}
