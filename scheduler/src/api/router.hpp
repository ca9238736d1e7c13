#pragma once

// The routes of every API area, merged into one router (without state; the
// application attaches it).

#include "app/router.hpp"

namespace scheduler::api {

app::Router router();

}  // namespace scheduler::api
