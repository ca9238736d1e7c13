/*
 * Serves the HTTP handlers for the driver catalogue, the JSON form of a driver, and the router for
 * /api/drivers. Handlers decode and check the path and body first, then do the database work in
 * one lambda run through state.db.run. In that lambda, a write is followed by a re-read of the
 * stored row on the same connection. The platform must be one of kPlatforms and is fixed once
 * created, and at most one driver is allowed per platform. A driver that still has agents cannot
 * be deleted.
 */
#include "api/drivers.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/catalogue_rules.hpp"
#include "api/records/catalogue.hpp"
#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/drivers_write.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

namespace scheduler::api::drivers {

namespace asio = boost::asio;
using catalogue::IdPath;

namespace {

// Log target for driver_to_response's warning.
constexpr std::string_view kTarget = "scheduler::api::drivers";

// Exact, case-sensitive match against kPlatforms by linear search.
bool is_platform(std::string_view platform) {
  for (std::string_view known : kPlatforms) {
    if (known == platform) return true;
  }
  return false;
}

// Lists every known platform in kPlatforms order, joined by ", ", after the rejected value.
ApiError invalid_platform(std::string_view platform) {
  std::string list;
  for (std::string_view known : kPlatforms) {
    if (!list.empty()) list += ", ";
    list += known;
  }
  return ApiError::validation_failed(fmt::format("invalid platform: {}. Must be one of: {}", platform, list));
}

ApiError config_not_object() { return ApiError::validation_failed("config must be a JSON object"); }

ApiError name_taken(std::string_view name) {
  return ApiError::conflict(fmt::format("driver name already exists: {}", name));
}

ApiError driver_not_found(std::string_view id) { return ApiError::not_found(fmt::format("driver not found: {}", id)); }

// Shared ending for get (200), create (201) and update (200).
app::Response answer(Result<db::Driver> driver, int status) {
  if (!driver) return app::into_response(driver.error());
  return app::Response::json(status, to_json_text(driver_to_response(std::move(*driver))));
}

}  // namespace

// A stored config that does not parse is answered as an empty object with a warning, so one bad
// row does not fail a list.
DriverResponse driver_to_response(db::Driver driver) {
  DriverResponse r;
  auto config = catalogue::parse_stored_json(driver.config);
  if (config) {
    r.config = std::move(*config);
  } else {
    log::warn(kTarget, "invalid JSON in driver config, falling back to {}",
              {{"driver_id", driver.id}, {"error", config.error()}});
    r.config = nlohmann::json::object();
  }
  // Moved after the parse because the warning reads driver.id.
  r.id = std::move(driver.id);
  r.name = std::move(driver.name);
  r.platform = std::move(driver.platform);
  r.created_at = format_timestamp(driver.created_at);
  r.updated_at = format_timestamp(driver.updated_at);
  return r;
}

// Key order is id, name, platform, config, created_at, updated_at; config is written as a nested
// document, not as a string.
void write_json(support::JsonWriter& w, const DriverResponse& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("name");
  w.string(r.name);
  w.key("platform");
  w.string(r.platform);
  w.key("config");
  w.value(r.config);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  w.end_object();
}

asio::awaitable<app::Response> list_drivers(const app::AppState& state, app::Request&) {
  // Conversion runs after the connection is released.
  auto drivers = co_await state.db.run([](db::Conn& c) { return db::drivers_write::list(c); });
  if (!drivers) co_return app::into_response(drivers.error());
  std::vector<DriverResponse> out;
  out.reserve(drivers->size());
  for (db::Driver& d : *drivers) out.push_back(driver_to_response(std::move(d)));
  co_return app::Response::json(200, to_json_text(out));
}

asio::awaitable<app::Response> get_driver(const app::AppState& state, app::Request& request) {
  // A path that does not decode is answered with the decoder's own response.
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto driver = co_await state.db.run([&](db::Conn& c) { return db::drivers::get_by_id(c, path->id); });
  co_return answer(std::move(driver), 200);
}

asio::awaitable<app::Response> create_driver(const app::AppState& state, app::Request& request) {
  auto body = app::decode::decode_json<CreateDriverRequest>(request);
  if (!body) co_return body.error().to_response();
  const CreateDriverRequest& req = *body;

  // Name and platform are checked before any connection is leased; an unknown platform is 400.
  auto name = catalogue::checked_name(req.name);
  if (!name) co_return app::into_response(name.error());
  if (!is_platform(req.platform)) co_return app::into_response(invalid_platform(req.platform));

  // The platform check, the insert and the re-read share one connection.
  auto created = co_await state.db.run([&](db::Conn& c) -> Result<db::Driver> {
    // A friendlier answer than the unique index's for the common case; two
    // concurrent creates for one free platform still meet at the index.
    if (db::drivers_write::platform_taken(c, req.platform)) {
      return fail(ApiError::conflict(fmt::format("a driver already exists for platform: {}", req.platform)));
    }
    // An omitted config is stored as an empty object; a given one must be an object.
    std::string config = "{}";
    if (req.config) {
      if (!req.config->is_object()) return fail(config_not_object());
      config = catalogue::compact_json(*req.config);
    }
    // Fields are given by position: id, trimmed name, platform, config text.
    db::drivers_write::NewDriver driver{support::new_uuid_v4(), *name, req.platform, std::move(config)};
    auto outcome = db::drivers_write::insert(c, driver);
    if (!outcome) return fail(std::move(outcome).error());
    // Duplicate here is answered as a name clash with the trimmed name.
    if (*outcome == db::WriteOutcome::Duplicate) return fail(name_taken(*name));
    // The re-read returns the stored row with its timestamps.
    return db::drivers::get_by_id(c, driver.id);
  });
  co_return answer(std::move(created), 201);
}

asio::awaitable<app::Response> update_driver(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<UpdateDriverRequest>(request);
  if (!body) co_return body.error().to_response();
  const UpdateDriverRequest& req = *body;

  // Any platform in the body is refused, even the current one.
  if (req.platform) co_return app::into_response(ApiError::validation_failed("platform is immutable"));
  // An empty name or config means that field is left unchanged.
  std::optional<std::string> name;
  if (req.name) {
    auto checked = catalogue::checked_name(*req.name);
    if (!checked) co_return app::into_response(checked.error());
    name = std::move(*checked);
  }
  std::optional<std::string> config;
  if (req.config) {
    if (!req.config->is_object()) co_return app::into_response(config_not_object());
    config = catalogue::compact_json(*req.config);
  }

  auto updated = co_await state.db.run([&](db::Conn& c) -> Result<db::Driver> {
    // The same names and config, already checked and compacted, are handed to the repository.
    auto outcome = db::drivers_write::update(c, path->id, name, config);
    if (!outcome) return fail(std::move(outcome).error());
    // Only a new name can clash.
    if (*outcome == db::WriteOutcome::Duplicate) return fail(name_taken(name.value_or("")));
    // NotFound from the update becomes 404 naming the path id.
    if (*outcome == db::WriteOutcome::NotFound) return fail(driver_not_found(path->id));
    return db::drivers::get_by_id(c, path->id);
  });
  co_return answer(std::move(updated), 200);
}

asio::awaitable<app::Response> delete_driver(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();

  auto deleted = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    // The count comes first, so, for example, a driver used by 3 agents gets 409 "driver has 3
    // agent(s)".
    auto agents = db::drivers_write::count_agents(c, path->id);
    if (!agents) return fail(std::move(agents).error());
    if (*agents > 0) return fail(ApiError::conflict(fmt::format("driver has {} agent(s)", *agents)));
    // An agent created since the count makes this fail on the foreign key,
    // answered as a database error: the driver is never deleted under an agent.
    auto removed = db::drivers_write::remove(c, path->id);
    if (!removed) return fail(std::move(removed).error());
    // A remove that reports no row deleted is answered 404.
    if (!*removed) return fail(driver_not_found(path->id));
    return {};
  });
  // Success has no body and is answered 204.
  if (!deleted) co_return app::into_response(deleted.error());
  co_return app::Response::empty(204);
}

// Each path and method pair maps to one handler defined above.
app::Router router() {
  app::Router r;
  r.get("/api/drivers", list_drivers);
  r.post("/api/drivers", create_driver);
  r.get("/api/drivers/{id}", get_driver);
  r.patch("/api/drivers/{id}", update_driver);
  r.del("/api/drivers/{id}", delete_driver);
  return r;
}

}  // namespace scheduler::api::drivers
