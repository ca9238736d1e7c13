// Worker event intake under load: `posters` concurrent workers post stored
// events through POST /api/worker/events, compared with the raw rate of
// single-row autocommit inserts into the events table by as many threads on
// the same database and pool.
//
//   bench_intake [sqlite|postgres] [events] [posters]

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_kit.hpp"
#include "kit/http_client.hpp"

// Times two phases on one database and pool: first each thread inserts its share of event rows
// straight through the pool, then, with a server started on that pool, each thread posts the same
// number of events over HTTP. The two phases write to disjoint sessions, so the second does not
// meet the first's rows. A shared atomic flag lets a thread leave its loop at its first failure,
// and the error is thrown only after every thread has joined.
int main(int argc, char** argv) {
  try {
    const auto backend = lwbench::parse_backend(argc > 1 ? argv[1] : "sqlite");
    const int events = argc > 2 ? std::stoi(argv[2]) : 20000;
    const int posters = argc > 3 ? std::stoi(argv[3]) : 64;
    // Integer division drops the remainder: 20000 events over 64 posters gives 312 each, 19968 in
    // all.
    const int per_poster = events / posters;

    lwbench::Database db(backend);
    // Raw threads use sessions s{posters} up to s{2·posters−1}, and intake threads use s0 up to
    // s{posters−1}.
    db.add_sessions(posters * 2, "working");

    // Raw: the same rows, one autocommit statement each, by `posters` threads.
    std::atomic<bool> failed{false};
    auto raw_start = std::chrono::steady_clock::now();
    {
      std::vector<std::thread> threads;
      for (int t = 0; t < posters; ++t) {
        threads.emplace_back([&, t] {
          const std::string session = fmt::format("s{}", posters + t);
          const std::string execution = "e" + session;
          for (int i = 0; i < per_poster; ++i) {
            // Each row takes its own lease, so waiting on the pool is part of the raw rate.
            auto lease = db.pool->acquire();
            if (!lease) { failed = true; return; }
            const std::string payload = fmt::format(R"({{"text":"raw {}"}})", i);
            auto inserted = (*lease)->execute(
                "INSERT INTO events (execution_id, session_id, event_type, payload, msg_seq) VALUES (?, ?, 'message', "
                "?, ?)",
                {execution, session, payload, i});
            if (!inserted) { failed = true; return; }
          }
        });
      }
      for (auto& t : threads) t.join();
    }
    const double raw_rate = posters * per_poster / lwbench::seconds_since(raw_start);
    if (failed) throw std::runtime_error("raw insert failed");

    // The server starts before the intake clock, so its startup is not timed.
    lwbench::Server server(*db.pool);
    auto intake_start = std::chrono::steady_clock::now();
    {
      std::vector<std::thread> threads;
      for (int t = 0; t < posters; ++t) {
        threads.emplace_back([&, t] {
          lwtest::HttpClient http("127.0.0.1", server.port());
          const std::string session = fmt::format("s{}", t);
          for (int i = 0; i < per_poster; ++i) {
            // msgSeq counts from 0 per session, matching the raw rows' msg_seq.
            const nlohmann::json body{{"sessionId", session},
                                      {"executionId", "e" + session},
                                      {"msgSeq", i},
                                      {"payload", {{"text", fmt::format("event {}", i)}}}};
            if (http.post_json("/api/worker/events", body.dump()).status != 201) { failed = true; return; }
          }
        });
      }
      for (auto& t : threads) t.join();
    }
    const double intake_rate = posters * per_poster / lwbench::seconds_since(intake_start);
    if (failed) throw std::runtime_error("an intake post failed");

    // The events figure is the number actually sent, not the number requested.
    std::printf("backend=%s posters=%d events=%d\n", argc > 1 ? argv[1] : "sqlite", posters, posters * per_poster);
    std::printf("raw autocommit inserts: %.0f rows/s\n", raw_rate);
    std::printf("worker event intake:    %.0f events/s (%.2fx raw)\n", intake_rate, intake_rate / raw_rate);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_intake: %s\n", e.what());
    return 1;
  }
}
