-- SQLite's integers already hold 64 bits: the revision numbers need nothing;
-- the version is recorded so both backends count alike.

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES (22, CURRENT_TIMESTAMP);
