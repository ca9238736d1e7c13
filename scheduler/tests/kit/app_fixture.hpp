#pragma once

// The real application served in process (127.0.0.1, a free port) over a
// scratch database of each backend, for API tests that talk HTTP to it.
//
//   class ProjectsApi : public lwtest::AppTest {};
//   TEST_P(ProjectsApi, Creates) {
//     auto r = client().post_json("/api/projects", R"({"name":"p","path":"/tmp"})");
//     EXPECT_EQ(r.status, 201);
//     with_conn([](scheduler::db::Conn& c) { ... });
//   }
//   LW_INSTANTIATE_BACKENDS(ProjectsApi);
//
// The state has a wiki search index in a directory of its own (created on
// first use, removed after the test); no task queue.
//
// Header only: the test kit library is linked after the server library, so a
// compiled part here could not reach the application's symbols.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/create_app.hpp"
#include "app/state.hpp"
#include "app/test_server.hpp"
#include "db/conn.hpp"
#include "db/pool.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/temp_dir.hpp"
#include "search/wiki_search.hpp"

namespace lwtest {

class AppTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    search_dir_ = std::make_unique<TempDir>();
    search_ = std::make_shared<scheduler::search::WikiSearch>(search_dir_->path() / "wiki-index");
    server_ = std::make_unique<InProcessServer>([this](std::uint16_t port) {
      state_.emplace(test_state(port, pool()));
      state_->search = search_;
      return scheduler::app::create_app(*state_, false, port);
    });
    client_ = std::make_unique<HttpClient>("127.0.0.1", server_->port());
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    state_.reset();
    search_.reset();
    search_dir_.reset();
    DbTest::TearDown();
  }

  // A client on one kept-alive connection to the server.
  HttpClient& client() { return *client_; }
  std::uint16_t port() const { return server_->port(); }
  // The server's shared state: its handles (task queue, event broadcast,
  // pending stops, search index) are the ones the handlers use.
  const scheduler::app::AppState& state() const { return *state_; }
  // The server's io_context, for coroutines a test runs beside the server.
  boost::asio::io_context& server_io() { return server_->io(); }
  // The server's wiki search index.
  scheduler::search::WikiSearch& search() { return *search_; }

  // Runs `fn` on a connection leased for the call only (with SQLite the
  // server shares the pool's single connection, so none is held longer).
  void with_conn(const std::function<void(scheduler::db::Conn&)>& fn) {
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    fn(**lease);
  }

  // The number of rows a query's first column counts ("SELECT COUNT(*) AS n ...").
  std::int64_t count(const std::string& sql, std::initializer_list<scheduler::db::Param> params = {}) {
    std::int64_t n = -1;
    with_conn([&](scheduler::db::Conn& c) {
      auto row = c.fetch_one(sql, params);
      if (!row) throw std::runtime_error(sql + ": " + row.error().message);
      auto value = row->i64("n");
      if (!value) throw std::runtime_error(sql + ": " + value.error().message);
      n = *value;
    });
    return n;
  }

 private:
  std::unique_ptr<TempDir> search_dir_;
  std::shared_ptr<scheduler::search::WikiSearch> search_;
  std::optional<scheduler::app::AppState> state_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace lwtest
