-- The input text of an execution lives in its first task and events only.

ALTER TABLE executions DROP COLUMN IF EXISTS input;

INSERT INTO schema_migrations (version, applied_at) VALUES (17, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
