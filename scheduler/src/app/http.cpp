/*
 * Implements the header list and the request and response helpers declared in app/http.hpp. Header
 * names go through one ASCII case fold, so find, all, set and remove agree on which fields share a
 * name. Request works out its path and query from the raw target each time they are asked for, and
 * the Response factories fill in the status, the content type and the body.
 */
#include "app/http.hpp"

#include <algorithm>

namespace scheduler::app {

namespace {

// Folds only ASCII A–Z, so any other byte, including non-ASCII, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The path of a request target: origin form as is, absolute form without its
// scheme and authority; the query is cut off.
std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos && target.find_first_of("/?") > scheme_end) {
      auto rest = target.substr(scheme_end + 3);
      auto path_start = rest.find_first_of("/?");
      target = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    }
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  return target.empty() ? std::string_view("/") : target;
}

}  // namespace

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    // The view points into the field's own string, so it holds only until the fields are next
    // changed.
    if (iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
  // The replacement is appended, so the field moves to the end of the arrival order.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::string_view Request::path() const { return target_path(target); }

std::string_view Request::query() const {
  auto q = target.find('?');
  // The query is taken from the whole target, so an absolute-form target keeps its query too.
  return q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace scheduler::app
