#pragma once

// The complete application: the shared state, the route table with its
// compression layer, and the CORS policy over everything.
//
// The server drives one request through these steps:
//   1. route(): a Host the server does not serve is refused (403), CORS
//      preflights and 405s are answered at once; otherwise the
//      endpoint is chosen and the path parameters are filled in.
//   2. before_body(): the endpoint's hook may answer from the head alone.
//   3. the body is read (at most the body limit).
//   4. handle(): the handler's answer (an escaped exception becomes a 500).
//   5. finish(): compression (for compressed endpoints) and CORS headers.
// serve() runs all of them on a request whose body is already there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/cors.hpp"
#include "app/host_check.hpp"
#include "app/http.hpp"
#include "app/router.hpp"
#include "app/state.hpp"

namespace scheduler::app {

class App {
 public:
  // The outcome of routing: an endpoint to run, or an answer already made.
  struct Target {
    const Router::Endpoint* endpoint = nullptr;
    std::optional<Response> immediate;
  };

  // Without `hosts` every Host is served: create_app() always passes one, an
  // application put together by hand (tests) chooses.
  App(AppState state, Router router, CorsPolicy cors, std::optional<HostPolicy> hosts = std::nullopt);

  const AppState& state() const { return state_; }
  const CorsPolicy& cors() const { return cors_; }

  Target route(Request& request) const;
  boost::asio::awaitable<std::optional<Response>> before_body(const Target& target, Request& request) const;
  boost::asio::awaitable<Response> handle(const Target& target, Request& request) const;
  void finish(const Target& target, const Request& request, Response& response) const;

  boost::asio::awaitable<Response> serve(Request& request) const;

 private:
  AppState state_;
  Router router_;
  CorsPolicy cors_;
  // Shared: the application is copied into the server's task. Null: no check.
  std::shared_ptr<const HostPolicy> hosts_;
};

// Assembles the application: the event-stream route, then the API router and
// the console routes of the mode (development: redirects to the dev server)
// under compression, all under CORS, under the Host check. `listen_port` is
// the bound port, used for the server's own allowed origin; `bound_address`
// the socket address bound ("127.0.0.1:9456", "[::1]:9456"; empty: loopback
// only), whose host the Host check accepts besides the loopback names.
App create_app(AppState state, bool dev_mode, std::uint16_t listen_port, std::string_view bound_address = {});

}  // namespace scheduler::app
