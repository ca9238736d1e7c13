#pragma once

// The web console's routes. Embedded mode serves the files compiled into the
// program; development mode redirects the browser to the console's dev server
// on the loopback host.

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"

namespace scheduler::app {

struct AppState;

// GET "/" and "/index.html" in embedded mode: the embedded index.html.
boost::asio::awaitable<Response> serve_index(const AppState& state, Request& request);

// Every unrouted request in embedded mode: the embedded file named by the path
// (leading "/" removed, no percent-decoding); index.html for an empty path.
boost::asio::awaitable<Response> serve_embedded_fallback(const AppState& state, Request& request);

// GET "/" in development mode: 307 to the dev server's root.
boost::asio::awaitable<Response> dev_redirect_root(const AppState& state, Request& request);

// Every unrouted request in development mode: 307 to the same path on the dev
// server, query dropped. Only targets that start with "/" are redirected
// (anything else answers 400), so the redirect never leaves the dev server.
boost::asio::awaitable<Response> dev_redirect_fallback(const AppState& state, Request& request);

}  // namespace scheduler::app
