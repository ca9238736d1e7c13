-- SQLite's integers already hold 64 bits: the ids and message numbers need
-- nothing; the version is recorded so both backends count alike.

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES (19, CURRENT_TIMESTAMP);
