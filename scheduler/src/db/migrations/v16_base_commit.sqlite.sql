-- The commit that the worktree of a session branched from, for its diff.

ALTER TABLE sessions ADD COLUMN base_commit_sha TEXT;

INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (16, CURRENT_TIMESTAMP);
