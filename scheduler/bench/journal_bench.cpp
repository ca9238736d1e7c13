// SQLite event-intake benchmark: stores event rows the way workers' messages
// are stored (db::events::insert_event, one commit each) from several
// concurrent callers through the pool, once with the rollback journal and once
// with the write-ahead log, synchronous FULL in both so a committed event
// survives a power cut either way. Prints events per second and the commit
// latency percentiles of each mode.
//
//   journal_bench [--callers N] [--events N] [--dir PATH]
//
// --events is the number each caller stores. Without --dir the databases go
// to a fresh temporary directory (on the disk that holds /tmp), removed at the end.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "db/events.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"

namespace {

namespace asio = boost::asio;
namespace db = scheduler::db;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t callers = 8;
  std::size_t events = 500;
  std::filesystem::path dir;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--callers") {
      options.callers = std::strtoull(value, nullptr, 10);
    } else if (arg == "--events") {
      options.events = std::strtoull(value, nullptr, 10);
    } else if (arg == "--dir") {
      options.dir = value;
    } else {
      return false;
    }
  }
  return options.callers > 0 && options.events > 0;
}

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "journal_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// A payload of the size a typical agent message has once serialised.
std::string sample_payload() {
  std::string text(600, 'x');
  return fmt::format(R"({{"type":"assistant","message":{{"role":"assistant","content":[{{"type":"text","text":"{}"}}]}}}})",
                     text);
}

struct Figures {
  double seconds = 0;
  std::vector<double> latencies_ms;
};

Figures run_mode(const std::filesystem::path& file, std::string_view journal_mode, const Options& options) {
  std::filesystem::remove(file);
  auto pool = db::DbPool::connect("sqlite:" + file.string() + "?mode=rwc");
  if (!pool) die(pool.error());
  if (auto migrated = db::migrations::run_migrations(*pool); !migrated) die(migrated.error().message());
  {
    auto lease = pool->acquire();
    if (!lease) die(lease.error().message);
    for (const std::string& sql : {fmt::format("PRAGMA journal_mode = {}", journal_mode),
                                  std::string("PRAGMA synchronous = FULL"),
                                  std::string("INSERT INTO executions (id, context_id) VALUES ('bench', 'bench')")}) {
      if (auto done = (*lease)->execute_raw(sql); !done) die(done.error().message);
    }
  }

  const std::string payload = sample_payload();
  Figures figures;
  figures.latencies_ms.reserve(options.callers * options.events);
  asio::io_context io;
  const auto start = Clock::now();
  for (std::size_t caller = 0; caller < options.callers; ++caller) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < options.events; ++i) {
            const auto before = Clock::now();
            auto id = co_await pool->run([&](db::Conn& c) {
              return db::events::insert_event(c, "bench", std::nullopt, "message", payload);
            });
            if (!id) die(id.error().message());
            figures.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
          }
        },
        asio::detached);
  }
  io.run();
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return figures;
}

double percentile(std::vector<double>& values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: journal_bench [--callers N] [--events N] [--dir PATH]\n");
    return 2;
  }
  std::filesystem::path dir = options.dir;
  const bool temporary = dir.empty();
  if (temporary) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lw-journal-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary directory");
    dir = pattern;
  }
  std::printf("%zu callers x %zu events, synchronous FULL, in %s\n", options.callers, options.events, dir.c_str());
  for (const std::string_view mode : {"DELETE", "WAL"}) {
    auto figures = run_mode(dir / fmt::format("bench-{}.db", mode), mode, options);
    const double total = static_cast<double>(figures.latencies_ms.size());
    std::printf("%-6s %8.0f events/s   commit latency p50 %6.2f ms  p99 %6.2f ms\n", std::string(mode).c_str(),
                total / figures.seconds, percentile(figures.latencies_ms, 0.50),
                percentile(figures.latencies_ms, 0.99));
  }
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
