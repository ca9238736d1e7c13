#include "support/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace scheduler::support {

std::string new_uuid_v4() {
  // The generator is not thread-safe; one per thread avoids a lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace scheduler::support
