// Event and task ids and message numbers past 2^31, on a database that was
// filled by an earlier schema version and then upgraded: the upgrade keeps
// every row, and the ids past 32 bits store, stream and resume.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "db/events.hpp"
#include "db/migrations.hpp"
#include "db/run_fixtures.hpp"
#include "db/task_queue.hpp"
#include "kit/app_fixture.hpp"

namespace {

using namespace lwtest::run;
using nlohmann::json;
using scheduler::db::Conn;
using scheduler::db::DbBackend;
namespace mig = scheduler::db::migrations;

constexpr std::int64_t k2To31 = std::int64_t{1} << 31;
// The schema every deployment had before ids grew past 32 bits.
constexpr int kNarrowVersion = 18;
// The last schema whose wiki revision numbers were 32-bit on PostgreSQL.
constexpr int kNarrowWikiVersion = 21;

class WideIds : public lwtest::AppTest {
 protected:
  bool migrate() const override { return false; }

  void migrate_to(int version) {
    auto done = mig::run_migrations_up_to(pool(), version);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  // Makes the next id of `table` the given one.
  static void next_id(Conn& c, std::string_view table, std::int64_t next) {
    if (c.backend() == DbBackend::Sqlite) {
      exec(c, "DELETE FROM sqlite_sequence WHERE name = ?", {table});
      exec(c, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", {table, next - 1});
    } else {
      auto row = c.fetch_one(fmt::format("SELECT setval(pg_get_serial_sequence('{}', 'id'), ?) AS v", table),
                             {next - 1});
      ASSERT_TRUE(row.has_value()) << row.error().message;
    }
  }

  // Every row of the two tables, as text, in id order.
  static std::vector<std::string> dump(Conn& c) {
    std::vector<std::string> out;
    auto events =
        c.fetch_all("SELECT id, execution_id, session_id, event_type, payload, msg_seq FROM events ORDER BY id", {});
    EXPECT_TRUE(events.has_value()) << events.error().message;
    for (const auto& r : events.value_or(std::vector<scheduler::db::Row>{})) {
      out.push_back(fmt::format("event {} {} {} {} {} {}", r.i64("id").value(), r.text("execution_id").value(),
                                r.opt_text("session_id").value().value_or("-"), r.text("event_type").value(),
                                r.text("payload").value(), r.opt_i64("msg_seq").value().value_or(-1)));
    }
    auto tasks = c.fetch_all("SELECT id, execution_id, session_id, task_payload FROM task_queue ORDER BY id", {});
    EXPECT_TRUE(tasks.has_value()) << tasks.error().message;
    for (const auto& r : tasks.value_or(std::vector<scheduler::db::Row>{})) {
      out.push_back(fmt::format("task {} {} {} {}", r.i64("id").value(), r.text("execution_id").value(),
                                r.text("session_id").value(), r.text("task_payload").value()));
    }
    return out;
  }

  // The ids of the event stream's answer, in order.
  std::vector<std::int64_t> streamed(const lwtest::HeaderList& headers = {}) {
    auto r = client().get("/api/executions/e1/events/stream", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::int64_t> ids;
    std::size_t at = 0;
    while ((at = r.body.find("id: ", at)) != std::string::npos) {
      at += 4;
      ids.push_back(std::stoll(r.body.substr(at, r.body.find('\n', at) - at)));
    }
    return ids;
  }
};

TEST_P(WideIds, AnUpgradedDatabaseKeepsItsRowsAndGrowsPast32Bits) {
  migrate_to(kNarrowVersion);
  std::int64_t old_message = 0;
  std::vector<std::string> before;
  {
    // Filled through connections of their own, as the earlier release did:
    // the statements they prepared over the narrow columns go with them.
    auto earlier = scheduler::db::DbPool::connect(url(), scheduler::db::pool::PoolSettings::defaults(backend()));
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    auto lease = earlier->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    Conn& c = **lease;
    insert_agent(c);
    insert_execution(c, "e1", "working");
    insert_session(c, {.id = "s1", .execution_id = "e1", .status = "working"});
    // Close to the top of a 32-bit id, as a long-lived deployment is.
    next_id(c, "events", k2To31 - 3);
    next_id(c, "task_queue", k2To31 - 1);
    old_message = scheduler::db::events::insert_event_dedup(c, "e1", "s1", "message", R"({"n":1})", 7).value().value();
    scheduler::db::events::insert_event(c, "e1", "s1", "state_change", R"({"from":"submitted","to":"working"})")
        .value();
    ASSERT_TRUE(scheduler::db::task_queue::enqueue(c, "e1", "s1", json{{"message", "old"}}).has_value());
    before = dump(c);
  }

  migrate_to(mig::kCurrentVersion);
  EXPECT_GT(mig::kCurrentVersion, kNarrowVersion);
  with_conn([&](Conn& c) { EXPECT_EQ(dump(c), before) << "the upgrade keeps every row as it was"; });

  // Past 2^31: events (one numbered past 2^31 too), a task, and the end.
  const std::int64_t big_seq = k2To31 + 5;
  std::vector<std::int64_t> ids;
  with_conn([&](Conn& c) {
    for (int n = 0; n < 2; ++n) {
      auto id = scheduler::db::events::insert_event(c, "e1", "s1", "message", R"({"n":2})");
      ASSERT_TRUE(id.has_value()) << id.error().display();
      ids.push_back(*id);
    }
    auto numbered = scheduler::db::events::insert_event_dedup(c, "e1", "s1", "message", R"({"n":3})", big_seq);
    ASSERT_TRUE(numbered.has_value()) << numbered.error().display();
    ASSERT_TRUE(numbered->has_value());
    ids.push_back(**numbered);
    auto again = scheduler::db::events::insert_event_dedup(c, "e1", "s1", "message", R"({"n":4})", big_seq);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_FALSE(again->has_value()) << "a message number past 2^31 is still stored once";
    auto queued = scheduler::db::task_queue::enqueue(c, "e1", "s1", json{{"message", "new"}});
    ASSERT_TRUE(queued.has_value()) << queued.error().display();
    auto end = scheduler::db::events::insert_event(c, "e1", std::nullopt, "state_change",
                                                   R"({"from":"working","to":"completed"})");
    ASSERT_TRUE(end.has_value()) << end.error().display();
    ids.push_back(*end);
    exec(c, "UPDATE executions SET status = 'completed' WHERE id = 'e1'");
  });
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_GE(ids[1], k2To31);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE msg_seq = ?", {big_seq}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue WHERE id >= ?", {k2To31}), 1);

  // The stream replays across 2^31 and resumes after an id past it.
  const std::vector<std::int64_t> all = streamed();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], old_message);
  EXPECT_EQ(std::vector<std::int64_t>(all.end() - 4, all.end()), ids);
  EXPECT_EQ(streamed({{"Last-Event-ID", std::to_string(ids[1])}}),
            (std::vector<std::int64_t>{ids[2], ids[3]}));
  auto history = client().get("/api/messages?session_id=s1&since_id=" + std::to_string(ids[0]));
  ASSERT_EQ(history.status, 200) << history.body;
  ASSERT_EQ(history.json().size(), 2u);
  EXPECT_EQ(history.json()[1]["id"], ids[2]);

  // The queued tasks come back in order, the one past 2^31 last.
  with_conn([](Conn& c) {
    auto first = scheduler::db::task_queue::pop_by_session(c, "s1");
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->task_payload, json({{"message", "old"}}));
    auto second = scheduler::db::task_queue::pop_by_session(c, "s1");
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->task_payload, json({{"message", "new"}}));
  });
}

// A wiki page whose revision number nears 2^31 on the earlier schema: the
// upgrade keeps it and its archive, and numbers past 2^31 are saved, compared
// and looked up like any other.
TEST_P(WideIds, WikiRevisionNumbersGrowPast32Bits) {
  namespace catalogue = lwtest::catalogue;
  migrate_to(kNarrowWikiVersion);
  with_conn([](Conn& c) {
    catalogue::insert_project(c, "p1", "wiki", "/tmp/wide-wiki");
    catalogue::insert_wiki_page(c, "page-1", "p1", "big", "Big");
    exec(c, "UPDATE wiki_pages SET revision_number = ? WHERE id = 'page-1'", {k2To31 - 1});
    exec(c,
         "INSERT INTO wiki_page_revisions (id, page_id, revision_number, title, body) "
         "VALUES ('rev-1', 'page-1', ?, 'Older', 'before')",
         {k2To31 - 2});
  });
  migrate_to(mig::kCurrentVersion);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM wiki_pages WHERE revision_number = ?", {k2To31 - 1}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM wiki_page_revisions WHERE revision_number = ?", {k2To31 - 2}), 1);

  const std::string page = "/api/projects/p1/wiki/pages/big";
  const auto save = [&](std::int64_t revision, std::string_view body_text) {
    json body = {{"title", "Big"}, {"body", body_text}, {"revision_number", revision}};
    return client().request("PUT", page, {{"Content-Type", "application/json"}}, body.dump());
  };
  for (std::int64_t seen : {k2To31 - 1, k2To31}) {
    auto saved = save(seen, fmt::format("saved over {}", seen));
    ASSERT_EQ(saved.status, 200) << seen << ": " << saved.body;
    EXPECT_EQ(saved.json()["revision_number"], seen + 1);
  }

  // A stale number past 2^31 loses its check; a number past the current one too.
  for (std::int64_t stale : {k2To31, k2To31 + 7, std::int64_t{1}}) {
    auto lost = save(stale, "late");
    EXPECT_EQ(lost.status, 409) << stale << ": " << lost.body;
    if (lost.status == 409) {
      EXPECT_EQ(lost.json()["error"], "revision_conflict");
      EXPECT_EQ(lost.json()["current_page"]["revision_number"], k2To31 + 1);
    }
  }

  auto archived = client().get(page + "/revisions/" + std::to_string(k2To31));
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(archived.json()["revision_number"], k2To31);
  EXPECT_EQ(archived.json()["body"], fmt::format("saved over {}", k2To31 - 1));
  for (std::int64_t missing : {k2To31 + 1, k2To31 + 7, std::numeric_limits<std::int64_t>::max()}) {
    auto r = client().get(page + "/revisions/" + std::to_string(missing));
    EXPECT_EQ(r.status, 404) << missing << ": " << r.body;
    EXPECT_EQ(r.json(), json({{"error", fmt::format("wiki revision not found: {}", missing)}})) << missing;
  }
  auto listed = client().get(page + "/revisions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::int64_t> numbers;
  for (const auto& item : listed.json()) numbers.push_back(item["revision_number"].get<std::int64_t>());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{k2To31, k2To31 - 1, k2To31 - 2}));

  auto hits = client().get("/api/projects/p1/wiki/pages?q=saved");
  ASSERT_EQ(hits.status, 200) << hits.body;
  ASSERT_EQ(hits.json().size(), 1u) << hits.body;
  EXPECT_EQ(hits.json()[0]["revision_number"], k2To31 + 1);
  EXPECT_EQ(client().get(page).json()["revision_number"], k2To31 + 1);
}

LW_INSTANTIATE_BACKENDS(WideIds);

}  // namespace
