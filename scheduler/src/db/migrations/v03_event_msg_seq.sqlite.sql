-- Numbered agent messages are stored once per session; events without a
-- number never collide (NULLs are distinct in a unique index).

ALTER TABLE events ADD COLUMN msg_seq INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS idx_events_session_msg_seq ON events (session_id, msg_seq);

INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (3, CURRENT_TIMESTAMP);
