#pragma once

// The HTTP answer of an ApiError: the kind's status, the body {"error": message}
// (the message itself, not the display text), and for Unauthorized the
// challenge header www-authenticate: Bearer. Logs nothing.

#include "app/http.hpp"
#include "support/error.hpp"

namespace scheduler::app {

Response into_response(const ApiError& error);

}  // namespace scheduler::app
