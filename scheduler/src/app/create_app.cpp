/*
 * Runs one request through Host check, routing, hook, handler and finishing, and builds the
 * application from the mode's routes. route() settles Host refusals, preflights, 405 and 404
 * without an endpoint. before_body() and handle() turn an escaped std::exception into a logged
 * 500. finish() runs last, so every non-preflight answer, early ones included, gets the CORS
 * headers.
 */
#include "app/create_app.hpp"

#include <cstdlib>
#include <exception>

#include "api/router.hpp"
#include "api/sse.hpp"
#include "app/compression.hpp"
#include "app/console.hpp"
#include "support/log.hpp"

namespace scheduler::app {

namespace asio = boost::asio;

App::App(AppState state, Router router, CorsPolicy cors, std::optional<HostPolicy> hosts)
    : state_(std::move(state)), router_(std::move(router)), cors_(std::move(cors)), hosts_(hosts ? std::make_shared<const HostPolicy>(std::move(*hosts)) : nullptr) {}

App::Target App::route(Request& request) const {
  // The Host check comes before the preflight test, so a preflight to a refused Host gets the
  // refusal, not a CORS answer.
  if (hosts_ && !hosts_->allows(request)) return Target{nullptr, hosts_->refusal(request)};
  if (CorsPolicy::is_preflight(request)) return Target{nullptr, cors_.preflight(request)};
  auto match = router_.match(request.method, request.path(), request.params);
  switch (match.kind) {
    case Router::Match::Kind::Found:
    // A fallback endpoint runs like a found one; only a missing route ends in 404.
    case Router::Match::Kind::Fallback:
      return Target{match.endpoint, std::nullopt};
    case Router::Match::Kind::MethodNotAllowed: {
      Response r = Response::empty(405);
      r.headers.add("allow", std::move(match.allow));
      return Target{nullptr, std::move(r)};
    }
    case Router::Match::Kind::NoRoute:
      break;
  }
  return Target{nullptr, Response::empty(404)};
}

asio::awaitable<std::optional<Response>> App::before_body(const Target& target, Request& request) const {
  // An immediate answer stops serve() from calling the handler; handle() also returns it when
  // called directly.
  if (target.immediate) co_return target.immediate;
  if (!target.endpoint->before_body) co_return std::nullopt;
  try {
    co_return co_await target.endpoint->before_body(state_, request);
  } catch (const std::exception& e) {
    log::error("scheduler::app", "request hook failed", {{"error", e.what()}, {"path", request.path()}});
  }
  // Reached only after a caught exception, since the try path always returns.
  co_return Response::text(500, "Internal Server Error");
}

asio::awaitable<Response> App::handle(const Target& target, Request& request) const {
  if (target.immediate) co_return *target.immediate;
  try {
    co_return co_await target.endpoint->handler(state_, request);
  } catch (const std::exception& e) {
    log::error("scheduler::app", "request handler failed", {{"error", e.what()}, {"path", request.path()}});
  }
  co_return Response::text(500, "Internal Server Error");
}

void App::finish(const Target& target, const Request& request, Response& response) const {
  // Answers with no endpoint (refusals, 404, 405, preflights) are never compressed.
  if (target.endpoint != nullptr && target.endpoint->compressed) compress_response(request, response);
  // Preflights already carry their CORS headers from preflight(), so apply is skipped to avoid
  // adding them twice.
  if (!CorsPolicy::is_preflight(request)) cors_.apply(request, response);
}

asio::awaitable<Response> App::serve(Request& request) const {
  Target target = route(request);
  Response response;
  // The awaited value is held in a variable before it is tested: g++ 12 can
  // corrupt the coroutine frame when a co_await sits in a condition.
  auto early = co_await before_body(target, request);
  if (early) {
    response = std::move(*early);
  } else {
    response = co_await handle(target, request);
  }
  finish(target, request, response);
  co_return response;
}

App create_app(AppState state, bool dev_mode, std::uint16_t listen_port, std::string_view bound_address) {
  // The execution event stream is merged here, outside the compression layer.
  Router events = api::sse::router();

  Router application;
  application.merge(api::router());
  if (dev_mode) {
    application.get("/", dev_redirect_root);
    application.fallback(dev_redirect_fallback);
  } else {
    application.get("/", serve_index);
    application.get("/index.html", serve_index);
    application.fallback(serve_embedded_fallback);
  }
  // Called once every application route and the fallback are in place, and before merging into
  // root, so the layer covers exactly these routes.
  application.compress();

  Router root;
  root.merge(std::move(events));
  root.merge(std::move(application));

  CorsPolicy cors(allowed_origins(dev_mode, state.vite_dev_port, listen_port, std::getenv("CORS_ALLOWED_ORIGINS")));
  std::optional<std::string> bound_host;
  // An empty address means loopback-only binding, so no bound host is passed to the Host check.
  if (!bound_address.empty()) bound_host = HostPolicy::host_name(bound_address);
  HostPolicy hosts(bound_host, state.public_url, std::getenv("LOOMWRIGHT_ALLOWED_HOSTS"));
  return App(std::move(state), std::move(root), std::move(cors), std::move(hosts));
}

}  // namespace scheduler::app
