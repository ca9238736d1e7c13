#pragma once

// The built-in REST reference written for agents (Markdown).

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"

namespace scheduler::app {
struct AppState;
}

namespace scheduler::api::docs {

// The reference text, the same on every call.
std::string_view reference();

// GET /api/docs: 200 with the reference, text/markdown; charset=utf-8.
boost::asio::awaitable<app::Response> get_docs(const app::AppState& state, app::Request& request);

}  // namespace scheduler::api::docs
