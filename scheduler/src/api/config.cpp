/*
 * Serves the configuration entry handlers under /api/config and their JSON form. list_config reads
 * every entry on a leased connection and converts each with config_to_response. upsert_config
 * checks the body before the database, then writes and re-reads the entry on one connection.
 * write_json fixes the key order of each entry in the output.
 */
#include "api/config.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/records/catalogue.hpp"
#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/config_write.hpp"
#include "support/trim.hpp"

namespace scheduler::api::config {

namespace asio = boost::asio;

namespace {

// Kept local to this area; it matches the catalogue name limit in value but is checked on the
// untrimmed name.
constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

ConfigEntryResponse config_to_response(db::ConfigEntry entry) {
  // Only the timestamps are reformatted; name and value are moved as stored.
  return ConfigEntryResponse{
      .name = std::move(entry.name),
      .value = std::move(entry.value),
      .created_at = format_timestamp(entry.created_at),
      .updated_at = format_timestamp(entry.updated_at),
  };
}

// Keys are written in the order name, value, created_at, updated_at.
void write_json(support::JsonWriter& w, const ConfigEntryResponse& r) {
  w.begin_object();
  w.key("name");
  w.string(r.name);
  w.key("value");
  w.string(r.value);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  w.end_object();
}

asio::awaitable<app::Response> list_config(const app::AppState& state, app::Request&) {
  // Any read failure is answered through into_response before any conversion.
  auto entries = co_await state.db.run([](db::Conn& c) { return db::config_write::list(c); });
  if (!entries) co_return app::into_response(entries.error());
  std::vector<ConfigEntryResponse> out;
  out.reserve(entries->size());
  for (db::ConfigEntry& e : *entries) out.push_back(config_to_response(std::move(e)));
  co_return app::Response::json(200, to_json_text(out));
}

asio::awaitable<app::Response> upsert_config(const app::AppState& state, app::Request& request) {
  auto body = app::decode::decode_json<UpdateConfigRequest>(request);
  if (!body) co_return body.error().to_response();
  const UpdateConfigRequest& req = *body;

  // Trimming only judges blankness: name and value are stored as received.
  if (support::trim_unicode_space(req.name).empty()) {
    // A name of only white space is refused even though the name itself would not be trimmed.
    co_return app::into_response(ApiError::validation_failed("Config name cannot be empty"));
  }
  // Same blankness rule for the value.
  if (support::trim_unicode_space(req.value).empty()) {
    co_return app::into_response(ApiError::validation_failed("Config value cannot be empty"));
  }
  // The name is the table's key; PostgreSQL refuses index entries beyond
  // about 2.7 KB, and no entry the system reads has a name anywhere near 255.
  if (req.name.size() > kMaxNameBytes) {
    // For example, a 256-byte name is answered "Config name must be at most 255 bytes".
    co_return app::into_response(
        ApiError::validation_failed(fmt::format("Config name must be at most {} bytes", kMaxNameBytes)));
  }

  auto stored = co_await state.db.run([&](db::Conn& c) -> Result<db::ConfigEntry> {
    // The re-read on the same connection returns the stored timestamps, which the upsert does not
    // report.
    if (auto done = db::config_write::upsert(c, req.name, req.value); !done) return fail(std::move(done).error());
    return db::config::get(c, req.name);
  });
  if (!stored) co_return app::into_response(stored.error());
  // Both a new entry and a replaced one are answered 200.
  co_return app::Response::json(200, to_json_text(config_to_response(std::move(*stored))));
}

app::Router router() {
  app::Router r;
  r.get("/api/config", list_config);
  r.post("/api/config", upsert_config);
  return r;
}

}  // namespace scheduler::api::config
