-- Holds the place of a version made on another line of work; it only records
-- the number, so the versions stay contiguous.

INSERT INTO schema_migrations (version, applied_at) VALUES (21, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
