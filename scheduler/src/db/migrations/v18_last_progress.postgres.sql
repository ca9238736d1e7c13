-- The time of the last real progress of a session, apart from updated_at,
-- which heartbeats move too.

ALTER TABLE sessions ADD COLUMN last_progress_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP;
UPDATE sessions SET last_progress_at = updated_at;

INSERT INTO schema_migrations (version, applied_at) VALUES (18, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
