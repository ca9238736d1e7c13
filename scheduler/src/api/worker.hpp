#pragma once

// The worker routes: POST /api/worker/sync and POST /api/worker/events.

#include "app/router.hpp"

namespace scheduler::api::worker {

app::Router router();

}  // namespace scheduler::api::worker
