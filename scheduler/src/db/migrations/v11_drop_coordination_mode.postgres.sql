ALTER TABLE sessions DROP COLUMN coordination_mode;

INSERT INTO schema_migrations (version, applied_at) VALUES (11, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
