#pragma once

// The start-up rebuild of the wiki's full-text index. The index is derived
// data: at every start each project's index is made to hold exactly that
// project's live pages, so nothing the database no longer has stays
// searchable, whatever happened to the index files while the server was down.

#include <cstddef>
#include <expected>

#include "db/pool.hpp"
#include "main/error_chain.hpp"

namespace scheduler::search {
class WikiSearch;
}

namespace scheduler::main {

struct WikiIndexRebuild {
  std::size_t projects = 0;  // projects with live pages, all rebuilt
  std::size_t pages = 0;     // their pages
};

// Rebuilds, one after the other, every project that has live pages, in the
// order the database lists them; then empties the index of every project that
// has an index under the index directory but no live pages (its pages were all
// deleted), in name order. The first failure ends the rebuild with the context
// of the step that failed. Blocks: run it off the I/O threads.
std::expected<WikiIndexRebuild, ErrorChain> rebuild_wiki_index(const db::DbPool& pool, search::WikiSearch& search);

}  // namespace scheduler::main
