/*
 * Answers the liveness probe without touching anything, answers the readiness probe by running a
 * trivial query through the database, and registers both routes on one router.
 */
#include "api/health.hpp"

#include "app/state.hpp"

namespace scheduler::api::health {

namespace asio = boost::asio;

asio::awaitable<app::Response> health(const app::AppState&, app::Request&) {
  co_return app::Response::json(200, R"({"status":"healthy"})");
}

asio::awaitable<app::Response> ready(const app::AppState& state, app::Request&) {
  auto probe = co_await state.db.run([](db::Conn& conn) -> Result<void> {
    if (auto row = conn.fetch_optional("SELECT 1"); !row) return fail(ApiError::database(row.error().message));
    return {};
  });
  // Any failed probe gives 503; its error message never reaches the reply.
  if (probe) co_return app::Response::json(200, R"({"status":"ready"})");
  co_return app::Response::json(503, R"({"status":"not_ready"})");
}

app::Router router() {
  app::Router r;
  r.get("/api/health", health);
  r.get("/api/ready", ready);
  return r;
}

}  // namespace scheduler::api::health
