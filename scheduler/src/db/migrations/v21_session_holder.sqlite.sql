-- The worker that holds a session: only it is served the session's tasks and
-- may settle them. The id a worker sent with the sync that claimed the
-- session; NULL when that worker sent none (or the session was claimed before
-- this column came in); '' when no worker holds it since its resubmission or
-- recovery, until the next claim.
ALTER TABLE sessions ADD COLUMN worker_id TEXT;

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES (21, CURRENT_TIMESTAMP);
