#include "support/blocking.hpp"

#include <algorithm>
#include <thread>

namespace scheduler::support {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that ten PostgreSQL statements, a few index writers and a
  // git run can all be in flight while others wait for a connection.
  //
  // Deliberately never destroyed: joining the pool from a static destructor
  // at exit races the teardown of other statics and of the threads' own
  // thread-local storage (seen as crashes inside glibc's TLS release). The
  // threads are idle by then and end with the process.
  static auto* pool = new boost::asio::thread_pool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace scheduler::support
