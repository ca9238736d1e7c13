#pragma once

// The route table of the application.
//
// A handler is a coroutine over the shared state and the request:
//
//   asio::awaitable<Response> list_agents(const AppState& state, Request& req);
//
// It runs once the whole body has been read (at most 2 MiB) and the path
// parameters are in `req.params`. Routes are registered by method and pattern;
// a pattern is a path whose segments are literal text or a parameter
// "{name}", which matches one non-empty segment and reaches the handler
// percent-decoded (as bytes: the request decoding checks UTF-8 where a record
// needs text). Literal segments win over parameters, segment by segment, so
// "/api/sessions/active" is preferred to "/api/sessions/{id}".
//
//   Router r;
//   r.get("/api/agents", agents::list).post("/api/agents", agents::create);
//   r.get("/api/agents/{id}", agents::get);
//   r.post("/api/messages", messages::send, {.before_body = auth_hook});
//
// A path that matches a pattern but not with the request's method answers 405
// with an empty body (a GET route also serves HEAD). A path that matches no
// pattern goes to the fallback.
//
// A before-body hook runs after routing and before the body is read. It sees
// the method, target, headers and path parameters; answering a Response ends
// the request there (the body is never read and "100 Continue" is never sent),
// answering nothing lets the request go on. It may leave what it found (say
// the authenticated caller) in `req.attachment` for the handler.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"

namespace scheduler::app {

struct AppState;

using Handler = std::function<boost::asio::awaitable<Response>(const AppState&, Request&)>;
using BeforeBody = std::function<boost::asio::awaitable<std::optional<Response>>(const AppState&, Request&)>;

struct RouteOptions {
  BeforeBody before_body;
};

class Router {
 public:
  struct Endpoint {
    Handler handler;
    BeforeBody before_body;
    bool compressed = false;  // under the compression layer
  };

  struct Match {
    enum class Kind { Found, MethodNotAllowed, Fallback, NoRoute };
    Kind kind = Kind::NoRoute;
    const Endpoint* endpoint = nullptr;  // Found and Fallback
    std::string allow;                   // MethodNotAllowed: the path's methods
  };

  // Registering one method and pattern twice is a programming error.
  Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("GET", pattern, std::move(h), std::move(o)); }
  Router& post(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("POST", pattern, std::move(h), std::move(o)); }
  Router& put(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("PUT", pattern, std::move(h), std::move(o)); }
  Router& patch(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("PATCH", pattern, std::move(h), std::move(o)); }
  Router& del(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("DELETE", pattern, std::move(h), std::move(o)); }

  // Takes over every route of `other` (its fallback too, when this router has none).
  Router& merge(Router other);

  // The answer for paths that match no route, whatever the method.
  Router& fallback(Handler handler);

  // Lays the compression layer over the routes and the fallback held now;
  // routes merged later are not covered.
  Router& compress();

  // Finds the endpoint for a request; fills `params` on a match.
  Match match(std::string_view method, std::string_view path, PathParams& params) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
  };
  struct MethodEndpoint {
    std::string method;
    Endpoint endpoint;
  };
  struct PathRoutes {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodEndpoint> methods;
    bool has_params = false;
  };
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  PathRoutes& path_routes(std::string_view pattern);
  const PathRoutes* find_path(std::string_view path) const;
  Match match_methods(const PathRoutes& routes, std::string_view method) const;

  std::vector<PathRoutes> paths_;
  // Patterns without parameters, by their text.
  std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>> literal_;
  std::vector<std::size_t> parameterised_;
  std::optional<Endpoint> fallback_;
};

// Percent-decodes path text ("%2F" becomes "/"; "+" stays "+"). A "%" not
// followed by two hexadecimal digits is kept as it is.
std::string percent_decode_path(std::string_view text);

}  // namespace scheduler::app
