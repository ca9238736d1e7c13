/*
 * Builds and searches the route table. path_routes keeps one entry per pattern text in paths_ and
 * indexes it either in literal_ (exact text) or in parameterised_ (positions in paths_). route and
 * merge add method endpoints to these entries. match looks the path up by exact text first, then
 * scans the parameterised patterns with the same segment count, picks the method (GET also serves
 * HEAD) and finally decodes the parameters.
 */
#include "app/router.hpp"

#include <cassert>

namespace scheduler::app {

namespace {

// Gives -1 for a non-hex digit, which makes percent_decode_path keep the "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(segment) for each "/"-separated segment after the leading "/".
// "/" has one empty segment; "/a/" has "a" and "".
template <class F>
void for_each_segment(std::string_view path, F&& fn) {
  // fn returning false stops the walk early; "/a//b" yields "a", "" and "b".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    if (!fn(path.substr(0, slash))) return;
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string percent_decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" (size 3, i 0) decodes; a trailing "%4" is too short and is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The returned reference is into paths_, so a later push_back may move it; callers use it at once.
Router::PathRoutes& Router::path_routes(std::string_view pattern) {
  assert(!pattern.empty() && pattern.front() == '/' && "route patterns start with /");
  for (auto& p : paths_) {
    if (p.pattern == pattern) return p;
  }
  PathRoutes routes;
  routes.pattern = std::string(pattern);
  bool has_param = false;
  for_each_segment(pattern, [&](std::string_view seg) {
    // "{}" becomes a parameter with an empty name, while "{id}x" and "{" stay literal.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      routes.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
      has_param = true;
    } else {
      routes.segments.push_back({std::string(seg), false});
    }
    return true;
  });
  routes.has_params = has_param;
  // Read before the push, the size is the index the new entry gets.
  const std::size_t index = paths_.size();
  paths_.push_back(std::move(routes));
  if (has_param) {
    parameterised_.push_back(index);
  } else {
    literal_.emplace(std::string(pattern), index);
  }
  return paths_.back();
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  PathRoutes& routes = path_routes(pattern);
  for ([[maybe_unused]] const auto& m : routes.methods) {
    // Checked only when assertions are compiled in.
    assert(m.method != method && "a method and pattern are registered once");
  }
  routes.methods.push_back({std::string(method), Endpoint{std::move(handler), std::move(options.before_body), false}});
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& routes : other.paths_) {
    for (auto& m : routes.methods) {
      // Entries of `other` are re-indexed here through path_routes; its own literal_ and
      // parameterised_ are not used.
      PathRoutes& mine = path_routes(routes.pattern);
      for ([[maybe_unused]] const auto& existing : mine.methods) {
        assert(existing.method != m.method && "merged routers overlap");
      }
      mine.methods.push_back(std::move(m));
    }
  }
  // A fallback already set here wins.
  if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::fallback(Handler handler) {
  // The fallback has no before-body hook, and setting it again clears the compressed flag that
  // compress() set.
  fallback_ = Endpoint{std::move(handler), {}, false};
  return *this;
}

Router& Router::compress() {
  for (auto& routes : paths_) {
    for (auto& m : routes.methods) m.endpoint.compressed = true;
  }
  if (fallback_) fallback_->compressed = true;
  return *this;
}

const Router::PathRoutes* Router::find_path(std::string_view path) const {
  // The transparent hash with equal_to<> looks up a string_view without building a string. An
  // exact literal pattern beats every parameterised one.
  if (auto it = literal_.find(path); it != literal_.end()) return &paths_[it->second];

  // Split once; paths with more segments than any route cannot match anyway.
  constexpr std::size_t max_segments = 16;
  std::string_view segments[max_segments];
  std::size_t count = 0;
  bool too_long = false;
  for_each_segment(path, [&](std::string_view seg) {
    // A 17th segment makes the whole path unmatched, so patterns longer than 16 segments never
    // match.
    if (count == max_segments) {
      too_long = true;
      return false;
    }
    segments[count++] = seg;
    return true;
  });
  if (too_long) return nullptr;

  const PathRoutes* best = nullptr;
  for (std::size_t index : parameterised_) {
    const PathRoutes& candidate = paths_[index];
    if (candidate.segments.size() != count) continue;
    bool matches = true;
    for (std::size_t i = 0; i < count && matches; ++i) {
      const Segment& seg = candidate.segments[i];
      // A parameter needs a non-empty segment: "/a/" (segments "a" and "") does not match
      // "/a/{id}".
      matches = seg.param ? !segments[i].empty() : seg.text == segments[i];
    }
    if (!matches) continue;
    if (best == nullptr) {
      best = &candidate;
      continue;
    }
    // Both match: at the first segment where they differ in kind, the literal one wins.
    for (std::size_t i = 0; i < count; ++i) {
      if (candidate.segments[i].param != best->segments[i].param) {
        if (!candidate.segments[i].param) best = &candidate;
        break;
      }
    }
  }
  return best;
}

Router::Match Router::match_methods(const PathRoutes& routes, std::string_view method) const {
  const Endpoint* get = nullptr;
  for (const auto& m : routes.methods) {
    if (m.method == method) return Match{Match::Kind::Found, &m.endpoint, {}};
    if (m.method == "GET") get = &m.endpoint;
  }
  // HEAD borrows GET only when no route registered HEAD itself.
  if (method == "HEAD" && get != nullptr) return Match{Match::Kind::Found, get, {}};
  Match none{Match::Kind::MethodNotAllowed, nullptr, {}};
  for (const auto& m : routes.methods) {
    // Built in registration order: GET then POST gives "GET,HEAD,POST".
    if (!none.allow.empty()) none.allow += ',';
    none.allow += m.method;
    if (m.method == "GET") none.allow += ",HEAD";
  }
  return none;
}

Router::Match Router::match(std::string_view method, std::string_view path, PathParams& params) const {
  const PathRoutes* routes = find_path(path);
  if (routes == nullptr) {
    // The fallback serves only paths matching no pattern; a known path with a wrong method still
    // gets MethodNotAllowed.
    if (fallback_) return Match{Match::Kind::Fallback, &*fallback_, {}};
    return Match{};
  }
  Match found = match_methods(*routes, method);
  // Parameters are appended to `params`, never cleared, and only on Found.
  if (found.kind == Match::Kind::Found && routes->has_params) {
    std::size_t i = 0;
    for_each_segment(path, [&](std::string_view seg) {
      // The path is split again and segment i is paired with pattern segment i. Decoding after
      // matching means "%2F" inside a parameter does not change the segment count.
      if (i < routes->segments.size() && routes->segments[i].param) {
        params.emplace_back(routes->segments[i].text, percent_decode_path(seg));
      }
      ++i;
      return true;
    });
  }
  return found;
}

}  // namespace scheduler::app
