#pragma once

// What names a database whatever the spelling of its URL, so that a server
// can tell which earlier servers ran on the same one (their leftover workers
// are its to stop):
//
//   SQLite      the file itself: "sqlite:{device}:{inode}" (a relative path
//               names another file in another directory)
//   PostgreSQL  what the server says of itself: "postgres:{system identifier
//               of the cluster}:{database name}" ("localhost" and
//               "127.0.0.1", "postgres://" and "postgresql://", a default
//               port left out or written, a socket directory: all alike)
//
// Anything else, and a PostgreSQL server that will not say, is named by the
// URL's text (with a warning for the server).

#include <string>

#include "db/pool.hpp"

namespace scheduler::main {

std::string database_key(const std::string& url, const db::DbPool& pool);

}  // namespace scheduler::main
