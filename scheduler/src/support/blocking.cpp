#include "support/blocking.hpp"

#include <algorithm>
#include <thread>

namespace scheduler::support {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that ten PostgreSQL statements and a few index writers
  // can all be in flight while others wait for a connection.
  //
  // Deliberately never destroyed: joining the pool from a static destructor
  // at exit races the teardown of other statics and of the threads' own
  // thread-local storage (seen as crashes inside glibc's TLS release). The
  // threads are idle by then and end with the process.
  static auto* pool = new boost::asio::thread_pool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::thread_pool& git_pool() {
  // Its threads mostly wait for a git process, up to the creation limit of
  // ten minutes each: enough of them that many such waits leave room for the
  // short reads of other requests, yet few enough that a flood of requests
  // cannot start git without bound (the rest queue). Never destroyed, as
  // above; the server's stop ends every git run, so no thread stays busy.
  static auto* pool = new boost::asio::thread_pool(kGitThreads);
  return *pool;
}

}  // namespace scheduler::support
