// Event-stream fan-out under concurrent writing: `streams` clients hold GET
// /api/executions/{id}/events/stream open on one execution while `writers`
// workers, each on a connection of its own, store `events` events through
// POST /api/worker/events, at `rate` per second together. Then the execution
// is completed, which ends every stream.
//
// Prints, per stream, the stored events it never received (compared with the
// events table once the writing is over), and any it received twice or out
// of order; then the stored-to-received latency over every stream and event,
// measured from just before each POST is sent (and, beside it, from its 201
// answer), and the server's CPU time per event.
//
// The server runs in this process: its CPU time is this process's
// (getrusage RUSAGE_SELF) less the CPU time of the benchmark's own client
// threads (RUSAGE_THREAD), over the posting phase.
//
//   bench_stream [sqlite|postgres] [streams] [events] [rate] [writers]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_kit.hpp"
#include "kit/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One stream's client: the ids it received in order, when each posted event
// (by msg_seq) first arrived, and the CPU time its thread spent.
struct Reader {
  std::vector<std::int64_t> ids;
  std::vector<Clock::time_point> received;
  double cpu = 0;
  std::string error;
};

// Reads the stream until the execution's end closes it. SSE blocks are split
// on the blank line; stored events carry "id: N" and the posted ones
// "msg_seq":N.
void read_stream(std::uint16_t port, const std::string& execution, int events, std::latch& ready, Reader& reader) {
  reader.received.assign(static_cast<std::size_t>(events), Clock::time_point{});
  bool counted = false;
  try {
    lwtest::HttpClient http("127.0.0.1", port);
    http.connect();
    const std::string request = "GET /api/executions/" + execution +
                                "/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (!http.send(request)) throw std::runtime_error("send failed");
    const auto head = http.read_head();
    if (head.status != 200) throw std::runtime_error(fmt::format("stream answered {}", head.status));
    const double cpu_start = lwbench::cpu_seconds(RUSAGE_THREAD);
    ready.count_down();
    counted = true;
    std::string buffer;
    for (;;) {
      auto chunk = http.read_chunk();
      if (!chunk) break;  // the execution ended
      const auto now = Clock::now();
      buffer += *chunk;
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find("\n\n", start)) != std::string::npos; start = end + 2) {
        const std::string_view block(buffer.data() + start, end - start);
        if (!block.starts_with("id: ")) continue;  // keep-alive comment
        reader.ids.push_back(std::atoll(block.data() + 4));
        constexpr std::string_view key = "\"msg_seq\":";
        const auto at = block.find(key);
        if (at == std::string_view::npos) continue;  // the end, or not a posted event
        const int seq = std::atoi(block.data() + at + key.size());
        if (seq < 0 || seq >= events || reader.received[static_cast<std::size_t>(seq)] != Clock::time_point{}) {
          continue;
        }
        reader.received[static_cast<std::size_t>(seq)] = now;
      }
      buffer.erase(0, start);
    }
    reader.cpu = lwbench::cpu_seconds(RUSAGE_THREAD) - cpu_start;
  } catch (const std::exception& e) {
    reader.error = e.what();
    if (!counted) ready.count_down();
  }
}

// The execution's stored event ids, ascending.
std::vector<std::int64_t> stored_ids(lwbench::Database& db, const std::string& execution) {
  auto lease = db.pool->acquire();
  if (!lease) throw std::runtime_error("acquire: " + lease.error().message);
  auto rows = (*lease)->fetch_all("SELECT id FROM events WHERE execution_id = ? ORDER BY id", {execution});
  if (!rows) throw std::runtime_error("list events: " + rows.error().message);
  std::vector<std::int64_t> ids;
  for (const auto& row : *rows) ids.push_back(row.i64("id").value());
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string_view backend_name = argc > 1 ? argv[1] : "sqlite";
    const auto backend = lwbench::parse_backend(backend_name);
    const int streams = argc > 2 ? std::stoi(argv[2]) : 100;
    const int events = argc > 3 ? std::stoi(argv[3]) : 2000;
    const double rate = argc > 4 ? std::stod(argv[4]) : 200;
    const int writers = argc > 5 ? std::stoi(argv[5]) : 1;
    if (streams < 1 || events < 1 || rate <= 0 || writers < 1) {
      throw std::runtime_error("streams, events, rate and writers must be positive");
    }

    lwbench::Database db(backend);
    db.add_sessions(1, "working");
    const std::string session = "s0";
    const std::string execution = "es0";
    lwbench::Server server(*db.pool);

    std::latch ready(streams);
    std::vector<Reader> readers(static_cast<std::size_t>(streams));
    std::vector<std::thread> threads;
    threads.reserve(readers.size());
    for (auto& reader : readers) {
      threads.emplace_back([&, r = &reader] { read_stream(server.port(), execution, events, ready, *r); });
    }
    ready.wait();

    // Event k is due at start + k * interval and posted by writer k % writers.
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(events));
    std::vector<Clock::time_point> answered(static_cast<std::size_t>(events));
    std::vector<double> writer_cpu(static_cast<std::size_t>(writers));
    const double process_start = lwbench::cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::vector<std::thread> posting;
    for (int w = 0; w < writers; ++w) {
      posting.emplace_back([&, w] {
        const double cpu_start = lwbench::cpu_seconds(RUSAGE_THREAD);
        try {
          lwtest::HttpClient http("127.0.0.1", server.port());
          for (int i = w; i < events; i += writers) {
            std::this_thread::sleep_until(start + i * interval);
            const nlohmann::json body{{"sessionId", session},
                                      {"executionId", execution},
                                      {"msgSeq", i},
                                      {"payload", {{"text", fmt::format("event {}", i)}}}};
            const std::string text = body.dump();
            sent[static_cast<std::size_t>(i)] = Clock::now();
            const auto status = http.post_json("/api/worker/events", text).status;
            answered[static_cast<std::size_t>(i)] = Clock::now();
            if (status != 201) throw std::runtime_error(fmt::format("event {} answered {}", i, status));
          }
        } catch (const std::exception& e) {
          // The streams would wait for an end that never comes; end at once.
          std::fprintf(stderr, "bench_stream: posting failed: %s\n", e.what());
          std::_Exit(1);
        }
        writer_cpu[static_cast<std::size_t>(w)] = lwbench::cpu_seconds(RUSAGE_THREAD) - cpu_start;
      });
    }
    for (auto& t : posting) t.join();
    {
      lwtest::HttpClient http("127.0.0.1", server.port());
      const auto status = http.post_json("/api/executions/" + execution + "/complete", "{}").status;
      if (status != 200) throw std::runtime_error(fmt::format("completing the execution answered {}", status));
    }
    for (auto& t : threads) t.join();
    const double process_cpu = lwbench::cpu_seconds(RUSAGE_SELF) - process_start;
    const double elapsed = lwbench::seconds_since(start);

    const std::vector<std::int64_t> stored = stored_ids(db, execution);
    std::vector<std::size_t> lost;
    std::size_t repeated_or_unordered = 0;
    double readers_cpu = 0;
    std::vector<double> from_send;
    std::vector<double> from_answer;
    std::vector<double> round_trip;
    from_send.reserve(readers.size() * sent.size());
    from_answer.reserve(readers.size() * sent.size());
    for (const auto& reader : readers) {
      if (!reader.error.empty()) throw std::runtime_error("a stream failed: " + reader.error);
      readers_cpu += reader.cpu;
      if (!std::is_sorted(reader.ids.begin(), reader.ids.end()) ||
          std::adjacent_find(reader.ids.begin(), reader.ids.end()) != reader.ids.end()) {
        ++repeated_or_unordered;
      }
      std::vector<std::int64_t> got = reader.ids;
      std::sort(got.begin(), got.end());
      std::vector<std::int64_t> missed;
      std::set_difference(stored.begin(), stored.end(), got.begin(), got.end(), std::back_inserter(missed));
      lost.push_back(missed.size());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        if (reader.received[i] == Clock::time_point{}) continue;
        from_send.push_back(std::chrono::duration<double, std::milli>(reader.received[i] - sent[i]).count());
        from_answer.push_back(std::chrono::duration<double, std::milli>(reader.received[i] - answered[i]).count());
      }
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      round_trip.push_back(std::chrono::duration<double, std::milli>(answered[i] - sent[i]).count());
    }
    double posters_cpu = 0;
    for (double cpu : writer_cpu) posters_cpu += cpu;
    const double server_cpu = process_cpu - readers_cpu - posters_cpu;

    std::printf("backend=%.*s streams=%d events=%d rate=%.0f/s writers=%d elapsed=%.1f s\n",
                static_cast<int>(backend_name.size()), backend_name.data(), streams, events, rate, writers, elapsed);
    std::size_t lost_total = 0;
    std::size_t streams_losing = 0;
    for (std::size_t n : lost) {
      lost_total += n;
      streams_losing += n > 0 ? 1 : 0;
    }
    std::printf("events lost per stream: max %zu, total %zu (%zu of %d streams lost any; %zu stored events each)\n",
                lost.empty() ? 0 : *std::max_element(lost.begin(), lost.end()), lost_total, streams_losing, streams,
                stored.size());
    std::printf("streams that received an event twice or out of order: %zu\n", repeated_or_unordered);
    if (!from_send.empty()) {
      std::printf("stored-to-received, from just before the POST: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                  lwbench::percentile(from_send, 0.5), lwbench::percentile(from_send, 0.99),
                  lwbench::percentile(from_send, 1.0));
      std::printf(
          "stored-to-received, from its 201 answer:       median %.2f ms, p99 %.2f ms (negative: before the answer)\n",
          lwbench::percentile(from_answer, 0.5), lwbench::percentile(from_answer, 0.99));
    }
    std::printf("POST round trip:                               median %.2f ms, p99 %.2f ms\n",
                lwbench::percentile(round_trip, 0.5), lwbench::percentile(round_trip, 0.99));
    std::printf("server CPU: %.1f us per event (%.2f s; clients %.2f s excluded)\n", server_cpu / events * 1e6,
                server_cpu, readers_cpu + posters_cpu);
    return lost_total == 0 && repeated_or_unordered == 0 ? 0 : 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stream: %s\n", e.what());
    return 1;
  }
}
