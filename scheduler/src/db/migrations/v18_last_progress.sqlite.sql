-- The time of the last real progress of a session, apart from updated_at,
-- which heartbeats move too. Every session insert sets it.

ALTER TABLE sessions ADD COLUMN last_progress_at TIMESTAMP;
UPDATE sessions SET last_progress_at = COALESCE(updated_at, CURRENT_TIMESTAMP);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES (18, CURRENT_TIMESTAMP);
