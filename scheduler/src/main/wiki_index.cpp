#include "main/wiki_index.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "db/wiki.hpp"
#include "search/index.hpp"
#include "search/wiki_search.hpp"

namespace scheduler::main {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRebuildFailed = "Failed to rebuild wiki search index";

// Runs `fn(Conn&)` on a connection of its own, leased for that call only.
template <class F>
auto with_connection(const db::DbPool& pool, F fn) -> decltype(fn(std::declval<db::Conn&>())) {
  auto lease = pool.acquire();
  if (!lease) return fail(ApiError::database("acquire connection failed: " + lease.error().message));
  return fn(**lease);
}

// The projects that have an index of ours (the marker is there) under the
// index directory, by name. A directory that does not exist yet has none.
std::expected<std::vector<std::string>, std::error_code> indexed_projects(const fs::path& index_dir) {
  std::error_code ec;
  fs::directory_iterator it(index_dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
  if (ec) return std::unexpected(ec);
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // Symbolic links are not followed: the server never makes one there. An
    // entry that cannot be examined holds no index of ours.
    std::error_code probe;
    if (!it->is_directory(probe) || it->is_symlink(probe)) continue;
    if (!fs::is_regular_file(it->path() / search::kMetaFile, probe)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(ec);
  std::ranges::sort(names);
  return names;
}

}  // namespace

std::expected<WikiIndexRebuild, ErrorChain> rebuild_wiki_index(const db::DbPool& pool, search::WikiSearch& search) {
  auto project_ids = with_connection(pool, [](db::Conn& c) { return db::wiki::list_project_ids_with_pages(c); });
  if (!project_ids) {
    return std::unexpected(with_context("Failed to query projects with wiki pages", project_ids.error()));
  }

  WikiIndexRebuild done;
  for (const std::string& project_id : *project_ids) {
    auto pages = with_connection(pool, [&](db::Conn& c) { return db::wiki::list_pages_for_indexing(c, project_id); });
    if (!pages) return std::unexpected(with_context("Failed to load wiki pages for indexing", pages.error()));
    done.pages += pages->size();
    if (auto rebuilt = search.rebuild_project(project_id, *pages); !rebuilt) {
      return std::unexpected(with_context(kRebuildFailed, rebuilt.error()));
    }
  }
  done.projects = project_ids->size();

  auto indexed = indexed_projects(search.index_dir());
  if (!indexed) {
    return std::unexpected(
        with_context(kRebuildFailed, search::SearchError::io(indexed.error()).into_api_error()));
  }
  const std::set<std::string> listed(project_ids->begin(), project_ids->end());
  for (const std::string& project_id : *indexed) {
    if (listed.contains(project_id)) continue;
    if (auto emptied = search.rebuild_project(project_id, {}); !emptied) {
      return std::unexpected(with_context(kRebuildFailed, emptied.error()));
    }
  }
  return done;
}

}  // namespace scheduler::main
