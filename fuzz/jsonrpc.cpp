// POST /rpc end to end through its handler: any body gets a 200 JSON-RPC
// response (one of result and error, always JSON a client can parse) or the
// 400 for a body that is not UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/jsonrpc.hpp"
#include "app/http.hpp"
#include "app/state.hpp"
#include "fuzz_check.hpp"

namespace asio = boost::asio;
namespace app = scheduler::app;

namespace {

// The handler reads nothing from the state; a state without a database or a
// queue is enough.
const app::AppState& state() {
  static const app::AppState s = app::AppState::create(scheduler::db::DbPool(nullptr, scheduler::db::DbBackend::Sqlite),
                                                       nullptr, "http://127.0.0.1:1", std::nullopt, 1, app::EventSender::channel(), nullptr);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::Request request;
  request.method = "POST";
  request.body.assign(reinterpret_cast<const char*>(data), size);
  std::optional<app::Response> response;
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { response = co_await scheduler::api::jsonrpc::handle_rpc(state(), request); },
      asio::detached);
  io.run();
  FUZZ_CHECK(response.has_value());
  if (response->status == 400) return 0;
  FUZZ_CHECK(response->status == 200);
  const auto doc = nlohmann::json::parse(response->body, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded());
  FUZZ_CHECK(doc.at("jsonrpc") == "2.0");
  FUZZ_CHECK(doc.contains("result") != doc.contains("error"));
  return 0;
}
