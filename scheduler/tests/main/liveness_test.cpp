#include "main/liveness.hpp"

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/run_fixtures.hpp"
#include "db/sessions.hpp"
#include "kit/db.hpp"
#include "kit/wait.hpp"
#include "support/time.hpp"

namespace scheduler::main {
namespace {

using namespace std::chrono_literals;

class LivenessTask : public lwtest::DbTest {
 protected:
  std::string status_of(std::string_view id) {
    auto lease = pool().acquire();
    EXPECT_TRUE(lease.has_value());
    auto row = (*lease)->fetch_one("SELECT status FROM sessions WHERE id = ?", {id});
    EXPECT_TRUE(row.has_value());
    return row ? row->text("status").value() : std::string();
  }
};

// The first scan's cut-off is the server's start: a session that has not
// moved since before it is stale at once; one whose worker reported progress
// during the grace period is not.
TEST_P(LivenessTask, TheFirstScanJudgesByTheStartTime) {
  using lwtest::run::exec;
  exec(conn(), "INSERT INTO agents (id, name, agent_type, config) VALUES ('agent-1', 'cx', 'codex_sdk', '{}')");
  lwtest::run::insert_execution(conn(), "e1", "working");
  lwtest::run::insert_session(conn(), {.id = "quiet", .execution_id = "e1", .status = "working"});
  lwtest::run::insert_execution(conn(), "e2", "working");
  lwtest::run::insert_session(conn(), {.id = "beating", .execution_id = "e2", .status = "working"});
  lwtest::run::set_ts(conn(), "sessions", "quiet", "last_progress_at", "2001-01-01 00:00:00");
  lwtest::run::set_ts(conn(), "sessions", "beating", "last_progress_at", "2001-01-01 00:00:00");
  const support::UtcTime start = support::now_utc();
  // The heartbeat during the grace period, a second past the start.
  exec(conn(), "UPDATE sessions SET last_progress_at = ? WHERE id = 'beating'",
       {db::sessions::cutoff_text(backend(), start + 1s)});
  release_conn();

  queue::TaskQueue queue(pool());
  boost::asio::io_context io;
  LivenessRunner liveness(io.get_executor(), pool(), queue, app::EventSender::channel(), app::StopRequests(),
                          LivenessSchedule{2, 0, 3600, start});
  EXPECT_TRUE(lwtest::eventually([&] {
    io.run_for(20ms);
    return status_of("quiet") == "failed";
  })) << status_of("quiet");
  EXPECT_EQ(status_of("beating"), "working");

  // The scan may still be at work on the blocking pool: stopping the task
  // waits for its last step, so the context can go away afterwards.
  bool stopped = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await liveness.stop(); stopped = true; }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(stopped);
}

LW_INSTANTIATE_BACKENDS(LivenessTask);

}  // namespace
}  // namespace scheduler::main
