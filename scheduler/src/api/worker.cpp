/*
 * Builds the worker router: two POST paths and one GET path with a session id, each bound to a
 * handler in worker_sync.
 */
#include "api/worker.hpp"

#include "api/handlers/worker_sync.hpp"

namespace scheduler::api::worker {

app::Router router() {
  app::Router r;
  r.post("/api/worker/sync", handlers::worker_sync::sync_handler);
  r.post("/api/worker/events", handlers::worker_sync::post_worker_event);
  r.get("/api/worker/sessions/{id}/msg-seq", handlers::worker_sync::highest_msg_seq);
  return r;
}

}  // namespace scheduler::api::worker
