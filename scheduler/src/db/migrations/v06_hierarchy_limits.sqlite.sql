-- Depth and width limits of the session tree, per execution, with global
-- defaults in config (an existing entry wins).

ALTER TABLE executions ADD COLUMN max_depth INTEGER NOT NULL DEFAULT 2;
ALTER TABLE executions ADD COLUMN max_width INTEGER NOT NULL DEFAULT 5;

INSERT OR IGNORE INTO config (name, value, created_at, updated_at)
VALUES ('max_depth', '2', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);
INSERT OR IGNORE INTO config (name, value, created_at, updated_at)
VALUES ('max_width', '5', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES (6, CURRENT_TIMESTAMP);
