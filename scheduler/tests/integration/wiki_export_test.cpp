// The wiki export of the real server, on both backends: a wiki of many
// pages comes out as the one whole list, in slug order, and four exports at
// once do not hold the wiki in the server's memory.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"

namespace {

using nlohmann::json;
using scheduler::db::Conn;

// A status field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::optional<std::int64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

// Starts the peak (VmHWM) again from the current resident size.
bool reset_peak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class WikiExport : public lwtest::DbTest {
 protected:
  lwtest::TempDir dir_;
};

TEST_P(WikiExport, ABigWikiComesOutWholeWithoutBeingHeldInMemory) {
  lwtest::ProcessOptions options = lwtest::real_server_options(url(), dir_.path(), 0);
  lwtest::Process server = lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options));
  auto port = lwtest::wait_until_ready(server);
  ASSERT_TRUE(port) << server.stdout_text();

  // Written straight into the database (the export reads nothing else):
  // 2,000 pages of 10 KB, 20 MB of text, with text that needs escaping.
  constexpr int kPages = 2000;
  constexpr std::size_t kBodyBytes = 10'000;
  std::int64_t wiki_bytes = 0;
  {
    Conn& c = conn();
    lwtest::catalogue::insert_project(c, "p1", "big", "/tmp/wiki-export");
    auto tx = scheduler::db::Transaction::begin(c);
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    for (int n = 0; n < kPages; ++n) {
      std::string body = fmt::format("page {} \"quoted\"\n\u00e9t\u00e9 ", n);
      body.resize(kBodyBytes, static_cast<char>('a' + n % 26));
      wiki_bytes += static_cast<std::int64_t>(body.size());
      lwtest::catalogue::exec(c, "INSERT INTO wiki_pages (id, project_id, slug, title, body) VALUES (?, ?, ?, ?, ?)",
                              {fmt::format("id-{}", n), "p1", fmt::format("page-{:05}", n), fmt::format("Page {}", n),
                               body});
    }
    // One deleted page, which the export leaves out.
    lwtest::catalogue::exec(
        c, "INSERT INTO wiki_pages (id, project_id, slug, title, body, deleted_at) VALUES (?, ?, ?, ?, ?, "
           "CURRENT_TIMESTAMP)",
        {"id-gone", "p1", "page-00000x", "Gone", "gone"});
    auto committed = tx->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
    release_conn();
  }

  // Warm up the server's buffers and pools with a small export first.
  lwtest::HttpClient client("127.0.0.1", *port);
  ASSERT_EQ(client.get("/api/projects/p1/wiki/export").status, 200);

  const pid_t pid = server.pid();
  const std::int64_t before_kib = status_kib(pid, "VmRSS").value_or(0);
  const bool peak_kept_by_kernel = reset_peak(pid);
  std::atomic<std::int64_t> sampled_peak_kib{before_kib};
  std::atomic<bool> exporting{true};
  std::thread sampler([&] {
    // Only needed where the kernel's peak cannot be reset.
    while (!peak_kept_by_kernel && exporting) {
      const std::int64_t now = status_kib(pid, "VmRSS").value_or(0);
      if (now > sampled_peak_kib) sampled_peak_kib = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  constexpr int kExports = 4;
  std::vector<lwtest::HttpResponse> answers(kExports);
  std::vector<std::thread> exports;
  for (int e = 0; e < kExports; ++e) {
    exports.emplace_back([&, e] {
      lwtest::HttpClient own("127.0.0.1", *port);
      answers[e] = own.get("/api/projects/p1/wiki/export");
    });
  }
  for (auto& t : exports) t.join();
  exporting = false;
  sampler.join();
  const std::int64_t peak_kib =
      peak_kept_by_kernel ? status_kib(pid, "VmHWM").value_or(0) : sampled_peak_kib.load();

  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    const json pages = json::parse(answer.body);
    ASSERT_TRUE(pages.is_array());
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(kPages));
    for (int n : {0, 1, 63, 64, 65, 1000, kPages - 1}) {
      EXPECT_EQ(pages[n]["slug"], fmt::format("page-{:05}", n));
      EXPECT_EQ(pages[n]["title"], fmt::format("Page {}", n));
      EXPECT_EQ(pages[n]["body"].get<std::string>().size(), kBodyBytes);
    }
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end(),
                               [](const json& a, const json& b) { return a["slug"] < b["slug"]; }));
    EXPECT_TRUE(pages[0]["body"].get<std::string>().starts_with("page 0 \"quoted\"\n\u00e9t\u00e9 a"))
        << pages[0]["body"].get<std::string>().substr(0, 30);
    EXPECT_EQ(answers[0].body, answer.body) << "every export is the same";
  }

  // Four exports at once raise the server's memory by far less than one copy
  // of the wiki: each holds a batch of pages, not the whole list.
  const std::int64_t growth_bytes = (peak_kib - before_kib) * 1024;
  EXPECT_LT(growth_bytes, wiki_bytes) << "resident before " << before_kib << " KiB, peak " << peak_kib
                                      << " KiB, wiki " << wiki_bytes << " bytes";

  EXPECT_EQ(client.get("/api/projects/nope/wiki/export").status, 404);
}

LW_INSTANTIATE_BACKENDS(WikiExport);

}  // namespace
