ALTER TABLE sessions DROP COLUMN coordination_mode;

INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (11, CURRENT_TIMESTAMP);
