-- A task handed to a worker stays stored until the worker reports the turn it
-- started, so a server that dies before its answer reaches the worker, or a
-- worker that dies before its agent saw the task, loses nothing: the task is
-- carried by the session's resubmission instead. NULL: still waiting.

ALTER TABLE task_queue ADD COLUMN handed_out_at TIMESTAMP;
-- Set once the worker has shown it holds the task (its next sync for the
-- session); a task handed out and not received is handed out again.
ALTER TABLE task_queue ADD COLUMN received_at TIMESTAMP;

-- A stop asked of a session's running turn, kept until the session's status
-- next changes, so that a server started again still tells the worker.
ALTER TABLE sessions ADD COLUMN stop_requested_at TIMESTAMP;

INSERT INTO schema_migrations (version, applied_at) VALUES (20, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
