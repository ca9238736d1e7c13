#pragma once

// Liveness and readiness probes.

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "app/router.hpp"

namespace scheduler::api::health {

// GET /api/health: 200 {"status":"healthy"}; touches nothing.
boost::asio::awaitable<app::Response> health(const app::AppState& state, app::Request& request);

// GET /api/ready: 200 {"status":"ready"} when the database answers "SELECT 1",
// else 503 {"status":"not_ready"}.
boost::asio::awaitable<app::Response> ready(const app::AppState& state, app::Request& request);

// GET /api/health, then GET /api/ready.
app::Router router();

}  // namespace scheduler::api::health
