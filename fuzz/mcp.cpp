// POST /mcp bodies through the endpoint's JSON-RPC handling, for callers of
// each role, against a real (in-memory) database that holds no sessions: any
// body gets a 202 for a notification or a 200 JSON-RPC response that a client
// can parse. The first byte picks the caller's role, or the Origin check.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/mcp.hpp"
#include "app/state.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "fuzz_check.hpp"
#include "queue/task_queue.hpp"
#include "search/wiki_search.hpp"

namespace asio = boost::asio;
namespace app = scheduler::app;
namespace db = scheduler::db;

namespace {

// Built once, on the first call, and shared by every input: an in-memory SQLite pool migrated to
// the schema, a task queue over that same pool, and a search index in a fresh temporary directory.
// If the database cannot be opened or migrated, the fuzzer aborts instead of running inputs
// against a partial state.
const app::AppState& state() {
  static const app::AppState s = [] {
    auto pool = db::DbPool::connect("sqlite::memory:");
    if (!pool || !db::migrations::run_migrations(*pool)) {
      std::fprintf(stderr, "cannot open the database\n");
      std::abort();
    }
    // The path is static so that the captureless atexit lambda can reach it. mkdtemp overwrites
    // the trailing XXXXXX in place, which is why it takes the string's own writable buffer.
    static std::string dir = (std::filesystem::temp_directory_path() / "lw-fuzz-mcp.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    // Removes the directory and the index files inside it at process exit; errors from the removal
    // are ignored.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    auto search = std::make_shared<scheduler::search::WikiSearch>(std::filesystem::path(dir) / "wiki-index");
    return app::AppState::create(*pool, std::make_shared<scheduler::queue::TaskQueue>(*pool), "http://127.0.0.1:1",
                                 std::nullopt, 1, app::EventSender::channel(), std::move(search));
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Values 0 to 2 choose the caller's role, and 3 sends the rest of the input to the Origin check
  // as text.
  const unsigned pick = data[0] % 4;
  if (pick == 3) {
    (void)scheduler::api::mcp::is_allowed_origin(body);
    return 0;
  }
  scheduler::api::mcp::McpSessionContext caller;
  caller.session_id = "00000000-0000-4000-8000-000000000001";
  caller.execution_id = "00000000-0000-4000-8000-000000000002";
  caller.agent_id = "00000000-0000-4000-8000-000000000003";
  caller.status = "working";
  caller.role = pick == 0 ? scheduler::SessionRole::RootLead
                : pick == 1 ? scheduler::SessionRole::SubLead
                            : scheduler::SessionRole::Leaf;
  // Depth follows the role pick: RootLead at 0, SubLead at 1, Leaf at 2. Against max_depth 2, this
  // puts Leaf exactly at the limit.
  caller.depth = pick;
  caller.max_depth = 2;
  caller.max_width = 3;

  std::optional<app::Response> response;
  asio::io_context io;
  // The coroutine runs on an io_context local to this input, and io.run() returns once it has
  // finished. The has_value check below catches a run that never assigned a response.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { response = co_await scheduler::api::mcp::handle_mcp(caller, state(), body); },
      asio::detached);
  io.run();
  FUZZ_CHECK(response.has_value());
  // A notification's 202 carries no JSON-RPC body to check.
  if (response->status == 202) return 0;
  FUZZ_CHECK(response->status == 200);
  const auto doc = nlohmann::json::parse(response->body, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded());
  FUZZ_CHECK(doc.at("jsonrpc") == "2.0");
  // Exactly one of result and error is present.
  FUZZ_CHECK(doc.contains("result") != doc.contains("error"));
  return 0;
}
