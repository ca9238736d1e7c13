/*
 * Serves files embedded in the program over HTTP. serve_asset strips leading slashes from the
 * request path, lookup_asset turns backslashes into slashes and binary-searches the embedded list,
 * and content_type_for picks the header from the path's suffix. An unknown path becomes a
 * plain-text 404.
 */
#include "assets/assets.hpp"

#include <algorithm>
#include <string>

namespace scheduler::assets {

std::optional<support::EmbeddedFile> lookup_asset(std::string_view path) {
  // Backslashes become slashes, so "css\app.css" and "css/app.css" find the same entry.
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto files = embedded_files();
  // lower_bound needs embedded_files() sorted by path in ascending order; an unsorted list would
  // miss entries that exist.
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const support::EmbeddedFile& f, const std::string& k) { return f.path < k; });
  if (it == files.end() || it->path != key) return std::nullopt;
  return *it;
}

std::string_view content_type_for(std::string_view path) {
  struct Suffix {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Suffix table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  // The first suffix that matches wins, and the match is case-sensitive, so "logo.PNG" falls
  // through to application/octet-stream.
  for (const auto& entry : table) {
    if (path.ends_with(entry.suffix)) return entry.type;
  }
  return "application/octet-stream";
}

app::Response serve_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto file = lookup_asset(path);
  if (!file) {
    app::Response missing = app::Response::empty(404);
    missing.body = "Asset not found";
    return missing;
  }
  app::Response found = app::Response::empty(200);
  found.headers.add("content-type", std::string(content_type_for(path)));
  found.body.assign(file->data);
  return found;
}

app::Response internal_error_response() {
  app::Response r = app::Response::empty(500);
  r.body = "Internal server error";
  return r;
}

}  // namespace scheduler::assets
