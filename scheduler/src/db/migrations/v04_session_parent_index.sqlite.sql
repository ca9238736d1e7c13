CREATE INDEX IF NOT EXISTS idx_sessions_parent_session_id ON sessions (parent_session_id);

INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (4, CURRENT_TIMESTAMP);
