/*
 * Answers the console routes in one of two ways: from the assets compiled into the program, or
 * with 307 redirects that keep the request path on the dev server's loopback origin. redirect()
 * only adds a location header to an empty response.
 */
#include "app/console.hpp"

#include <fmt/format.h>

#include "app/state.hpp"
#include "assets/assets.hpp"

namespace scheduler::app {

namespace asio = boost::asio;

namespace {

std::string dev_origin(const AppState& state) { return fmt::format("http://{}:{}", loopback_host, state.vite_dev_port); }

Response redirect(std::string location) {
  Response r = Response::empty(307);
  r.headers.add("location", std::move(location));
  return r;
}

}  // namespace

asio::awaitable<Response> serve_index(const AppState&, Request&) { co_return assets::serve_asset("index.html"); }

asio::awaitable<Response> serve_embedded_fallback(const AppState&, Request& request) {
  // Every leading slash is stripped, so "//app.js" names the same asset as "/app.js", and a bare
  // "/" falls to index.html.
  std::string_view path = request.path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty() || path == "index.html") co_return assets::serve_asset("index.html");
  co_return assets::serve_asset(path);
}

asio::awaitable<Response> dev_redirect_root(const AppState& state, Request&) { co_return redirect(dev_origin(state)); }

asio::awaitable<Response> dev_redirect_fallback(const AppState& state, Request& request) {
  if (request.target.empty() || request.target.front() != '/') co_return Response::empty(400);
  co_return redirect(dev_origin(state) + std::string(request.path()));
}

}  // namespace scheduler::app
