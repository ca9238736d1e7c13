#pragma once

// The drivers API under /api/drivers: list, read, create, change and delete
// the registrations of agent platforms. At most one driver per platform and
// one per name; drivers are deleted outright, and only while no agent row
// (live or soft-deleted) names them.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/http.hpp"
#include "app/router.hpp"
#include "db/drivers.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::drivers {

// The platforms a driver may serve, in the order the refusal message lists them.
inline constexpr std::string_view kPlatforms[] = {"claude_sdk", "codex_sdk", "copilot_sdk",
                                                  "opencode_sdk", "acp", "a2a"};

struct DriverResponse {
  std::string id;
  std::string name;
  std::string platform;
  nlohmann::json config;
  std::string created_at;
  std::string updated_at;
};

// Stored configuration text that does not parse is answered as an empty object
// (with a warning naming the driver).
DriverResponse driver_to_response(db::Driver driver);

void write_json(support::JsonWriter& w, const DriverResponse& r);

// GET /api/drivers: 200, every driver ordered by name.
boost::asio::awaitable<app::Response> list_drivers(const app::AppState& state, app::Request& request);
// POST /api/drivers: 201 with the new driver.
boost::asio::awaitable<app::Response> create_driver(const app::AppState& state, app::Request& request);
// GET /api/drivers/{id}
boost::asio::awaitable<app::Response> get_driver(const app::AppState& state, app::Request& request);
// PATCH /api/drivers/{id}: name and configuration; the platform never changes.
boost::asio::awaitable<app::Response> update_driver(const app::AppState& state, app::Request& request);
// DELETE /api/drivers/{id}: 204.
boost::asio::awaitable<app::Response> delete_driver(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::drivers
