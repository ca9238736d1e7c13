-- A non-empty slug names a session among the children of its parent, and
-- among the root sessions of its execution. Empty slugs are exempt.

ALTER TABLE sessions ADD COLUMN slug TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX idx_sessions_parent_slug
    ON sessions (execution_id, COALESCE(parent_session_id, ''), slug) WHERE slug != '';

INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (7, CURRENT_TIMESTAMP);
