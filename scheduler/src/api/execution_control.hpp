#pragma once

// Ending an execution as a whole: POST /api/executions/{id}/cancel and
// /complete. The execution's status moves first (a compare-and-set that names
// the statuses it accepts, so a concurrent end is reported, never
// overwritten); then its session tree ends with the cascade, a sweep ends any
// session still live outside that tree, the waiting workers are woken, and the
// execution's own state_change event is stored last, so an event stream that
// closes on it has seen every session's end first. All of it is one
// transaction: the notices go out after its commit, in event order.
//
//                 refused up front when          accepts                             sessions end as
//   cancel        completed, failed, canceled    submitted, working, input-required  canceled
//   complete      anything but working or        working, input-required             idle: completed,
//                 input-required                                                     busy: canceled

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "app/router.hpp"
#include "app/state.hpp"

namespace scheduler::api::executions {

// 200 {"execution": the execution record as it stands afterwards}.
boost::asio::awaitable<app::Response> cancel_execution(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> complete_execution(const app::AppState& state, app::Request& request);

// The two routes above.
app::Router control_router();

}  // namespace scheduler::api::executions
