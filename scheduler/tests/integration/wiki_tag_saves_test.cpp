// Wiki saves of the real server racing on new tags, on both backends: many
// pages saved at once, each introducing the same new tags as its neighbours
// but listing them in another order, are all taken, with all their tags.

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <random>
#include <set>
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

constexpr int kPages = 400;
constexpr int kClients = 32;
// Pages that share one set of new tags; saved one after another, so with
// kClients saves in flight several sets are contended at once.
constexpr int kPagesPerSet = 16;
constexpr int kTagsPerSet = 8;

std::string slug_of(int page) { return fmt::format("page-{:03}", page); }

// The tags a page gets in a round: its set's names in an order of its own
// (the same on every run), so neighbours list them differently.
std::vector<std::string> tags_of(int page, std::string_view round) {
  const int set = page / kPagesPerSet;
  std::vector<std::string> names;
  for (int n = 0; n < kTagsPerSet; ++n) names.push_back(fmt::format("{}-{:02}-{}", round, set, n));
  std::mt19937 order(static_cast<std::uint32_t>(page));
  std::ranges::shuffle(names, order);
  return names;
}

std::set<std::string> as_set(const json& names) {
  std::set<std::string> out;
  for (const auto& name : names) out.insert(name.get<std::string>());
  return out;
}

std::set<std::string> as_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

class WikiTagSaves : public lwtest::DbTest {
 protected:
  // Saves every page at once from kClients connections; the answers by page.
  std::vector<lwtest::HttpResponse> save_all(std::uint16_t port, std::string_view round, bool creating) {
    std::vector<lwtest::HttpResponse> answers(kPages);
    std::atomic<int> next{0};
    std::latch connected(kClients);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&] {
        lwtest::HttpClient client("127.0.0.1", port);
        client.connect();
        connected.arrive_and_wait();
        for (int page = next++; page < kPages; page = next++) {
          json body = {{"title", fmt::format("Page {} {}", page, round)},
                       {"body", fmt::format("body of {} in {}", page, round)},
                       {"tags", tags_of(page, round)}};
          if (!creating) body["revision_number"] = 1;
          answers[page] = client.request("PUT", "/api/projects/p1/wiki/pages/" + slug_of(page),
                                         {{"Content-Type", "application/json"}}, body.dump());
        }
      });
    }
    for (auto& client : clients) client.join();
    return answers;
  }

  // Every answer has the expected status and the page's tags; returns how
  // many did not, with a sample of why.
  static int refused(const std::vector<lwtest::HttpResponse>& answers, int status, std::string_view round,
                     std::string& sample, int& failed_5xx) {
    int bad = 0;
    for (int page = 0; page < kPages; ++page) {
      const auto& answer = answers[page];
      const bool ok = answer.status == status && as_set(answer.json()["tags"]) == as_set(tags_of(page, round));
      if (ok) continue;
      if (answer.status >= 500) ++failed_5xx;
      if (bad++ == 0) sample = fmt::format("{}: {} {}", slug_of(page), answer.status, answer.body.substr(0, 200));
    }
    return bad;
  }

  lwtest::TempDir dir_;
};

TEST_P(WikiTagSaves, SavesIntroducingTheSameNewTagsInAnyOrderAreAllTaken) {
  {
    lwtest::catalogue::insert_project(conn(), "p1", "tags", "/tmp/wiki-tags");
    release_conn();
  }
  lwtest::Process server = lwtest::Process::start(LOOMWRIGHT_BIN, lwtest::real_server_options(url(), dir_.path(), 0));
  auto port = lwtest::wait_until_ready(server);
  ASSERT_TRUE(port) << server.stdout_text();

  // Creates, then updates of the same pages with another round of new tags.
  struct Round {
    std::string_view name;
    bool creating;
    int status;
  };
  for (const Round& round : {Round{"new", true, 201}, Round{"next", false, 200}}) {
    SCOPED_TRACE(std::string(round.name));
    const auto answers = save_all(*port, round.name, round.creating);
    std::string sample;
    int failed_5xx = 0;
    EXPECT_EQ(refused(answers, round.status, round.name, sample, failed_5xx), 0)
        << failed_5xx << " answered 5xx; first refused: " << sample;

    lwtest::HttpClient client("127.0.0.1", *port);
    int missing = 0;
    for (int page = 0; page < kPages; ++page) {
      const auto got = client.get("/api/projects/p1/wiki/pages/" + slug_of(page));
      const bool ok = got.status == 200 && got.json()["revision_number"] == (round.creating ? 1 : 2) &&
                      as_set(got.json()["tags"]) == as_set(tags_of(page, round.name));
      if (!ok && missing++ == 0) ADD_FAILURE() << slug_of(page) << ": " << got.status << " " << got.body;
    }
    EXPECT_EQ(missing, 0);

    // Each new tag exists once and names its set's pages, and nothing else.
    std::map<std::string, std::int64_t> counts;
    const auto tags = client.get("/api/projects/p1/wiki/tags");
    ASSERT_EQ(tags.status, 200) << tags.body;
    for (const auto& tag : tags.json()) counts[tag["name"].get<std::string>()] = tag["page_count"].get<std::int64_t>();
    std::map<std::string, std::int64_t> expected;
    for (int page = 0; page < kPages; ++page) {
      for (const auto& name : tags_of(page, round.name)) ++expected[name];
    }
    EXPECT_EQ(counts, expected);
  }
}

LW_INSTANTIATE_BACKENDS(WikiTagSaves);

}  // namespace
