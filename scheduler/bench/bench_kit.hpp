#pragma once

// What the worker-protocol benchmarks share: a scratch database of either
// backend with the schema, rows for sessions to work on, and the real
// application served in process.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "app/create_app.hpp"
#include "app/test_server.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "kit/db.hpp"

namespace lwbench {

using scheduler::db::DbBackend;

inline DbBackend parse_backend(std::string_view name) {
  if (name == "sqlite") return DbBackend::Sqlite;
  if (name == "postgres") return DbBackend::Postgres;
  throw std::runtime_error(fmt::format("unknown backend '{}' (sqlite or postgres)", name));
}

inline void must(scheduler::db::DbResult<std::uint64_t> r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().message));
}

// A scratch database with the schema and one agent, and a pool on it with the
// server's own settings.
struct Database {
  std::unique_ptr<lwtest::ScratchDb> scratch;
  std::optional<scheduler::db::DbPool> pool;

  explicit Database(DbBackend backend) {
    scratch = lwtest::ScratchDb::create(backend);
    if (!scratch) throw std::runtime_error("PostgreSQL needs LOOMWRIGHT_TEST_PG_URL");
    auto connected = scheduler::db::DbPool::connect(scratch->url());
    if (!connected) throw std::runtime_error("connect: " + connected.error());
    pool.emplace(*connected);
    if (auto migrated = scheduler::db::migrations::run_migrations(*pool); !migrated) {
      throw std::runtime_error("migrate: " + migrated.error().display());
    }
    run("INSERT INTO agents (id, name, agent_type, config) VALUES ('agent-1', 'bench', 'claude_sdk', '{}')", {});
  }

  void run(std::string_view sql, std::initializer_list<scheduler::db::Param> params) {
    auto lease = pool->acquire();
    if (!lease) throw std::runtime_error("acquire: " + lease.error().message);
    must((*lease)->execute(sql, params), sql);
  }

  // One execution and session per index, in `status`.
  void add_sessions(int count, std::string_view status) {
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("s{}", i);
      run("INSERT INTO executions (id, context_id, status) VALUES (?, 'ctx', 'working')", {"e" + id});
      run("INSERT INTO sessions (id, execution_id, agent_id, status, last_progress_at) VALUES (?, ?, 'agent-1', ?, "
          "CURRENT_TIMESTAMP)",
          {id, "e" + id, status});
    }
  }
};

// The application over the database, served on a free loopback port with as
// many threads as the server program uses.
struct Server {
  std::optional<scheduler::app::AppState> state;
  std::unique_ptr<lwtest::InProcessServer> server;

  explicit Server(const scheduler::db::DbPool& pool) {
    const int threads = static_cast<int>(std::max(2U, std::thread::hardware_concurrency()));
    server = std::make_unique<lwtest::InProcessServer>(
        [&](std::uint16_t port) {
          state.emplace(lwtest::test_state(port, pool));
          return scheduler::app::create_app(*state, false, port);
        },
        scheduler::app::ServerOptions{}, threads);
  }
  std::uint16_t port() const { return server->port(); }
};

// The resident set of this process in MiB (VmRSS of /proc/self/status).
inline double rss_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib / 1024.0;
}

// CPU time (user and system) in seconds of this process (RUSAGE_SELF) or of
// the calling thread (RUSAGE_THREAD).
inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The value at fraction `p` of the sorted values (0.5 = median); not empty.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace lwbench
