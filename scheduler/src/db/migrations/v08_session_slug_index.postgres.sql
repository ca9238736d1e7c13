-- Some databases built the slug index without execution_id, so root sessions
-- of different executions collided. Build it again in its per-execution form.

DROP INDEX IF EXISTS idx_sessions_parent_slug;
CREATE UNIQUE INDEX idx_sessions_parent_slug
    ON sessions (execution_id, COALESCE(parent_session_id, ''), slug) WHERE slug != '';

INSERT INTO schema_migrations (version, applied_at) VALUES (8, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
