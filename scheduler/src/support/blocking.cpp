#include "support/blocking.hpp"

#include <algorithm>
#include <thread>

namespace scheduler::support {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that ten PostgreSQL statements, a few index writers and a
  // git run can all be in flight while others wait for a connection.
  static boost::asio::thread_pool pool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace scheduler::support
