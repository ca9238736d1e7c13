#pragma once

// The configuration entries API under /api/config: list every entry, and set
// one (create or replace). Entries are named texts that other parts of the
// server read by name (max_depth, max_width, the briefing texts).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "app/router.hpp"
#include "db/config.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::config {

struct ConfigEntryResponse {
  std::string name;
  std::string value;
  std::string created_at;
  std::string updated_at;
};

ConfigEntryResponse config_to_response(db::ConfigEntry entry);

void write_json(support::JsonWriter& w, const ConfigEntryResponse& r);

// GET /api/config: 200, every entry ordered by name.
boost::asio::awaitable<app::Response> list_config(const app::AppState& state, app::Request& request);
// POST /api/config: 200 with the entry as stored.
boost::asio::awaitable<app::Response> upsert_config(const app::AppState& state, app::Request& request);

app::Router router();

}  // namespace scheduler::api::config
